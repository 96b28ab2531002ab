#include "tools/io/exr.h"

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputPart.h>
#include <ImfMultiPartInputFile.h>
#include <ImfName.h>
#include <ImfOutputFile.h>
#include <ImfPartType.h>
#include <ImfThreading.h>
#include <openexr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <fstream>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "host/half.h"
#include "tools/io/files.h"

namespace qvx::taau::host {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void Fail(const std::string& name, const std::string& what) { throw ToolError(name + ": " + what); }
[[noreturn]] void Refuse(const std::string& name, const std::string& what) {
  throw ExrArgumentError(name + ": " + what);
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& n : names) text += (text.empty() ? "" : ", ") + n;
  return text;
}

// Inclusive limit on each side of an image being read; EncodeExr has its own limit, the range of
// int.
constexpr int64_t kMaxExtent = 65536;

const char* PixelTypeName(Imf::PixelType type) {
  switch (type) {
    case Imf::HALF: return "HALF";
    case Imf::FLOAT: return "FLOAT";
    case Imf::UINT: return "UINT";
    default: return "of an unknown pixel type";
  }
}

// An Imf output stream into a sink; the library seeks back to fill in its offset table.
class SinkStream : public Imf::OStream {
 public:
  explicit SinkStream(ByteSink& sink) : Imf::OStream("sink"), sink_(sink) {}
  void write(const char c[], int n) override { sink_.Write(c, static_cast<size_t>(n)); }
  uint64_t tellp() override { return sink_.Tell(); }
  void seekp(uint64_t pos) override { sink_.Seek(pos); }

 private:
  ByteSink& sink_;
};

Imf::Compression LibraryCompression(ExrCompression compression) {
  switch (compression) {
    case ExrCompression::kNone: return Imf::NO_COMPRESSION;
    case ExrCompression::kRle: return Imf::RLE_COMPRESSION;
    case ExrCompression::kZips: return Imf::ZIPS_COMPRESSION;
    case ExrCompression::kZip: return Imf::ZIP_COMPRESSION;
    case ExrCompression::kPiz: break;
  }
  return Imf::PIZ_COMPRESSION;
}

// The library reads each header attribute's value into memory of the size the attribute
// declares, before anything checks it against the file: a damaged size costs up to 2 GB before
// the read fails. So every attribute's declared size is checked first to lie inside the file.
// Anything else malformed is left to the library, which says what.
void CheckAttributeSizes(const fs::path& path, uint64_t file_size, const std::string& name) {
  std::ifstream in(path, std::ios::binary);
  char start[8];
  if (!in.read(start, sizeof start) || std::memcmp(start, "\x76\x2f\x31\x01", 4) != 0) return;
  const bool multipart = (static_cast<unsigned char>(start[5]) & 0x10) != 0;
  // A text up to its NUL, of at most 255 bytes; false when there is none.
  const auto text = [&in](std::string& out) {
    out.clear();
    for (char c; in.get(c);) {
      if (c == '\0') return true;
      if (out.size() == 255) return false;
      out += c;
    }
    return false;
  };
  std::string attribute, type;
  for (;;) {  // headers: one, or for several parts a list ended by an empty one
    bool empty = true;
    while (text(attribute) && !attribute.empty()) {
      empty = false;
      unsigned char size_bytes[4];
      if (!text(type) || !in.read(reinterpret_cast<char*>(size_bytes), 4)) return;
      const int32_t size = static_cast<int32_t>(uint32_t{size_bytes[0]} | uint32_t{size_bytes[1]} << 8 |
                                                uint32_t{size_bytes[2]} << 16 | uint32_t{size_bytes[3]} << 24);
      const uint64_t at = static_cast<uint64_t>(in.tellg());
      if (size < 0 || at + static_cast<uint64_t>(size) > file_size) {
        Fail(name, "cannot read the EXR file: its header attribute '" + attribute + "' (" + type + ") declares " +
                       std::to_string(size) + " bytes, which the file of " + std::to_string(file_size) +
                       " bytes does not hold");
      }
      in.seekg(size, std::ios::cur);
    }
    if (!in || !multipart || empty) return;
  }
}

// The file's chunk table, read before any pixel: every chunk of the part's level 0 must be in
// the file where the table says, and an uncompressed chunk must hold all the bytes of its rows
// (the library would fill the rest of them from memory it never wrote). A damaged header's
// claim of more rows than the file holds fails here, before anything is allocated for them.
// Returns the rows of one chunk (a block of scan lines, or a tile's height): what the library
// decodes at once.
// Pixels of one tile beyond which a tile larger than its image is refused: 1024 x 1024, larger
// than the tiles of real files.
constexpr uint64_t kMaxTilePixels = uint64_t{1} << 20;

uint64_t CheckChunkTable(const fs::path& path, const std::string& name) {
  exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
  init.error_handler_fn = [](exr_const_context_t, exr_result_t, const char*) {};  // said below
  init.flags = EXR_CONTEXT_FLAG_SILENT_HEADER_PARSE;
  exr_context_t context = nullptr;
  // The header was read once already: what this parser cannot take is left to that reading (its
  // strips then start at any row).
  if (exr_start_read(&context, path.c_str(), &init) != EXR_ERR_SUCCESS) {
    exr_finish(&context);
    return 1;
  }
  const std::unique_ptr<exr_context_t, void (*)(exr_context_t*)> finish(&context, [](exr_context_t* c) { exr_finish(c); });
  exr_storage_t storage = EXR_STORAGE_SCANLINE;
  exr_attr_box2i_t window{};
  if (exr_get_storage(context, 0, &storage) != EXR_ERR_SUCCESS ||
      exr_get_data_window(context, 0, &window) != EXR_ERR_SUCCESS) {
    return 1;
  }
  const auto check = [&](exr_result_t result, const exr_chunk_info_t& chunk, const std::string& which) {
    if (result != EXR_ERR_SUCCESS) {
      Fail(name, "cannot read the pixels: the chunk of " + which + " is not in the file as its chunk table says (" +
                     exr_get_default_error_message(result) + ")");
    }
    if (chunk.compression == EXR_COMPRESSION_NONE && chunk.packed_size != chunk.unpacked_size) {
      Fail(name, "cannot read the pixels: the uncompressed chunk of " + which + " holds " +
                     std::to_string(chunk.packed_size) + " bytes; its pixels need " + std::to_string(chunk.unpacked_size));
    }
  };
  exr_chunk_info_t chunk{};
  if (storage == EXR_STORAGE_SCANLINE) {
    int32_t lines = 0;
    if (exr_get_scanlines_per_chunk(context, 0, &lines) != EXR_ERR_SUCCESS || lines < 1) return 1;
    for (int64_t y = window.min.y; y <= window.max.y; y += lines) {
      check(exr_read_scanline_chunk_info(context, 0, static_cast<int>(y), &chunk), chunk,
            "rows " + std::to_string(y) + " to " + std::to_string(std::min<int64_t>(y + lines - 1, window.max.y)));
    }
    return static_cast<uint64_t>(lines);
  }
  if (storage == EXR_STORAGE_TILED) {
    int32_t tile_width = 0, tile_height = 0, level_width = 0, level_height = 0;
    if (exr_get_tile_sizes(context, 0, 0, 0, &tile_width, &tile_height) != EXR_ERR_SUCCESS ||
        exr_get_level_sizes(context, 0, 0, 0, &level_width, &level_height) != EXR_ERR_SUCCESS || tile_width < 1 ||
        tile_height < 1) {
      return 1;
    }
    for (int64_t ty = 0; ty * tile_height < level_height; ++ty) {
      for (int64_t tx = 0; tx * tile_width < level_width; ++tx) {
        check(exr_read_tile_chunk_info(context, 0, static_cast<int>(tx), static_cast<int>(ty), 0, 0, &chunk), chunk,
              "tile (" + std::to_string(tx) + ", " + std::to_string(ty) + ")");
      }
    }
    return static_cast<uint64_t>(tile_height);
  }
  return 1;
}

// The values reserved up front: at most 64 bytes of values per byte of file, more than real
// images hold (HALF widens to 4 bytes a value, renders compress a few times). The values of a
// file that holds more grow as its strips decode.
constexpr uint64_t kValueBytesPerFileByte = 64;

// Room for count values (about as many as the file can hold) without touching it. An image
// larger than the machine's memory is refused first: it could not be read.
template <typename T>
void ReserveValues(std::vector<T>& values, uint64_t count, uint64_t file_size, uint64_t needed,
                   const std::string& name, const std::vector<uint64_t>& shape) {
  const uint64_t bytes = needed * sizeof(T);
  uint64_t memory = std::numeric_limits<uint64_t>::max();
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) memory = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
#endif
  if (bytes > memory) {
    throw ExrMemoryError(name + ": shape " + ShapeText(shape) + " does not fit in memory (" +
                         std::to_string(bytes >> 20) + (sizeof(T) == 2 ? " MiB as float16 values; this machine has " : " MiB as float32 values; this machine has ") +
                         std::to_string(memory >> 20) + " MiB)");
  }
  values.reserve(std::min(count, file_size * kValueBytesPerFileByte / sizeof(T)));
}

// values holds strips of planes x block values each (every plane of a strip's rows, block
// values a plane); reorders them in place into the planes, each plane's strips in order, each
// plane then plane_size values long (the last strip's unused rows dropped).
template <typename T>
void PlanesFromStrips(std::vector<T>& values, uint64_t strips, uint64_t planes, size_t block, size_t plane_size) {
  if (strips > 1 && planes > 1) {
    // Block (strip s, plane p) at s * planes + p belongs at p * strips + s: follow each cycle
    // of that permutation back from its start, one block held aside.
    const uint64_t count = strips * planes;
    std::vector<bool> placed(count, false);
    std::vector<T> held(block);
    T* data = values.data();
    for (uint64_t start = 0; start < count; ++start) {
      if (placed[start]) continue;
      std::copy_n(data + start * block, block, held.data());
      uint64_t at = start;
      for (;;) {
        placed[at] = true;
        const uint64_t from = (at % strips) * planes + at / strips;  // the block that belongs at at
        if (from == start) break;
        std::copy_n(data + from * block, block, data + at * block);
        at = from;
      }
      std::copy_n(held.data(), block, data + at * block);
    }
  }
  const size_t stride = strips * block;
  if (stride != plane_size) {
    for (uint64_t p = 1; p < planes; ++p) {
      std::copy_n(values.data() + p * stride, plane_size, values.data() + p * plane_size);
    }
  }
  values.resize(planes * plane_size);
}

// OpenEXR's worker threads, set once for the process before its first file: every file's
// chunks are then decoded and compressed side by side instead of on the caller's thread alone.
void UseExrThreads() {
  static std::once_flag once;
  std::call_once(once, [] { Imf::setGlobalThreadCount(static_cast<int>(ExrThreadCount())); });
}

}  // namespace

bool ExrSupported() { return true; }

unsigned ExrThreadCount() { return std::max(1u, std::thread::hardware_concurrency()); }

struct ExrFile::Reader {
  Reader(const std::string& path, uint64_t size) : file(path.c_str()), file_size(size) {}
  Imf::MultiPartInputFile file;
  uint64_t file_size;
};

ExrFile::ExrFile(const fs::path& path, const std::vector<std::string>& channels, ChannelUse use,
                 Convention convention)
    : name_(path.string()) {
  const uint64_t file_size = InputFile{path}.size();  // a regular file, or an error that says what it is
  CheckAttributeSizes(path, file_size, name_);
  UseExrThreads();
  try {
    reader_ = std::make_unique<Reader>(name_, file_size);
    const int parts = reader_->file.parts();
    if (parts != 1) {
      std::string names;
      for (int i = 0; i < parts; ++i) {
        const Imf::Header& h = reader_->file.header(i);
        names += std::string(names.empty() ? "" : ", ") + (h.hasName() ? h.name() : "unnamed");
      }
      Fail(name_, "the file has " + std::to_string(parts) + " parts (" + names +
                      "); only single-part files are read: split it into one file per part");
    }
    const Imf::Header& h = reader_->file.header(0);
    if (h.hasType() && Imf::isDeepData(h.type())) Fail(name_, "deep images are not supported");
    for (auto it = h.channels().begin(); it != h.channels().end(); ++it) file_channels_.push_back(it.name());
    ChannelChoice choice = ChooseChannels(file_channels_, channels, use, convention, name_);
    channels_ = std::move(choice.channels);
    blender_ = choice.blender;

    bool any_float = false;
    for (const std::string& c : channels_) {
      const Imf::Channel& channel = *h.channels().findChannel(c);
      if (channel.type != Imf::HALF && channel.type != Imf::FLOAT) {
        Fail(name_, "channel " + c + " is " + PixelTypeName(channel.type) +
                        "; only HALF and FLOAT channels are read");
      }
      if (channel.xSampling != 1 || channel.ySampling != 1) {
        Fail(name_, "channel " + c + " is subsampled (" + std::to_string(channel.xSampling) + " x " +
                        std::to_string(channel.ySampling) + "); only full-resolution channels are read");
      }
      any_float = any_float || channel.type == Imf::FLOAT;
    }
    const Imath::Box2i& window = h.dataWindow();
    const int64_t width = int64_t{window.max.x} - window.min.x + 1;
    const int64_t height = int64_t{window.max.y} - window.min.y + 1;
    // A damaged header must not make the reader allocate gigabytes before the pixels fail.
    if (width < 1 || height < 1 || width > kMaxExtent || height > kMaxExtent) {
      Fail(name_, "the data window (" + std::to_string(window.min.x) + ", " + std::to_string(window.min.y) + ") to (" +
                      std::to_string(window.max.x) + ", " + std::to_string(window.max.y) + ") is " +
                      std::to_string(width) + " x " + std::to_string(height) + " pixels; images from 1 to " +
                      std::to_string(kMaxExtent) + " pixels on a side are read");
    }
    // The library allocates whole tiles, several at once, whatever part of one the image covers:
    // a tile of more pixels than the image is taken up to the size of a real one.
    if (h.hasTileDescription()) {
      const Imf::TileDescription& tiles = h.tileDescription();
      const uint64_t tile_pixels = uint64_t{tiles.xSize} * tiles.ySize;
      if (tile_pixels > kMaxTilePixels && tile_pixels > uint64_t(width) * uint64_t(height)) {
        Fail(name_, "cannot read the pixels: its tiles of " + std::to_string(tiles.xSize) + " x " +
                        std::to_string(tiles.ySize) + " pixels are larger than the image of " + std::to_string(width) +
                        " x " + std::to_string(height) + "; tiles larger than the image are read up to " +
                        std::to_string(kMaxTilePixels) + " pixels");
      }
    }
    header_.dtype = any_float ? NpyDType::kFloat32 : NpyDType::kFloat16;
    header_.shape = {1, channels_.size(), static_cast<uint64_t>(height), static_cast<uint64_t>(width)};
  } catch (const ToolError&) {
    throw;
  } catch (const std::exception& e) {
    Fail(name_, std::string("cannot read the EXR file: ") + e.what());
  }
}

// The destructor and moves are defaulted here, not in the header, because unique_ptr needs the
// complete Reader to delete it.
ExrFile::~ExrFile() = default;
ExrFile::ExrFile(ExrFile&&) noexcept = default;
ExrFile& ExrFile::operator=(ExrFile&&) noexcept = default;

template <typename T>
std::vector<T> ExrFile::ReadStrips(uint64_t strip_bytes) {
  // float: HALF channels widened exactly; uint16_t: HALF channels as they are.
  const Imf::PixelType type = sizeof(T) == sizeof(uint16_t) ? Imf::HALF : Imf::FLOAT;
  const uint64_t planes = header_.shape[1], height = header_.shape[2], width = header_.shape[3];
  const uint64_t chunk_rows = CheckChunkTable(name_, name_);
  std::vector<T> values;
  try {
    Imf::InputPart part(reader_->file, 0);
    const Imath::Box2i window = part.header().dataWindow();
    // Each strip's memory is taken only once the strips before it were whole: a damaged
    // header's claim costs nothing until the file shows it holds the pixels.
    const uint64_t chunk = std::min(chunk_rows, height);
    const uint64_t rows = std::min(height, chunk * std::max<uint64_t>(1, strip_bytes / (chunk * width * planes * sizeof(T))));
    const uint64_t strips = (height + rows - 1) / rows;
    const size_t block = rows * width;  // one plane of one strip
    ReserveValues(values, strips * planes * block, reader_->file_size, height * width * planes, name_, header_.shape);
    for (uint64_t s = 0; s < strips; ++s) {
      values.resize((s + 1) * planes * block);
      const int first = window.min.y + static_cast<int>(s * rows);
      const int last = window.min.y + static_cast<int>(std::min(height, (s + 1) * rows)) - 1;
      const Imath::Box2i strip({window.min.x, first}, {window.max.x, last});
      Imf::FrameBuffer frame;
      for (size_t i = 0; i < channels_.size(); ++i) {
        frame.insert(channels_[i], Imf::Slice::Make(type, values.data() + (s * planes + i) * block, strip));
      }
      part.setFrameBuffer(frame);
      part.readPixels(first, last);
    }
    PlanesFromStrips(values, strips, planes, block, height * width);
  } catch (const ToolError&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw ExrMemoryError(name_ + ": shape " + ShapeText(header_.shape) + " does not fit in memory");
  } catch (const std::exception& e) {
    Fail(name_, std::string("cannot read the pixels: ") + e.what());
  }
  return values;
}

std::vector<float> ExrFile::ReadValues(uint64_t strip_bytes) { return ReadStrips<float>(strip_bytes); }

std::vector<uint8_t> ExrFile::ReadElements(NpyDType dtype, uint64_t strip_bytes) {
  std::vector<uint8_t> bytes;
  auto copy = [&](const auto& values) {
    bytes.resize(values.size() * sizeof(values[0]));
    if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  };
  if (dtype == NpyDType::kFloat16 && header_.dtype == NpyDType::kFloat16) {
    copy(ReadStrips<uint16_t>(strip_bytes));
  } else if (dtype == NpyDType::kFloat16) {
    // FLOAT channels run in float16: rounded as every other float input is.
    bytes = ElementBytes(ReadStrips<float>(strip_bytes), NpyDType::kFloat16);
  } else {
    copy(ReadStrips<float>(strip_bytes));
  }
  return bytes;
}

NpyArray ReadExr(const fs::path& path, const std::vector<std::string>& channels) {
  ExrFile file(path, channels);
  // Copies the dtype and shape; the pixels are then read into the copy, and the file is closed on
  // return.
  NpyArray array = file.header();
  array.values = file.ReadValues();
  return array;
}

namespace {

// A channel name as a message shows it: NUL bytes as \0, a long name cut short.
std::string ShownName(const std::string& channel) {
  std::string shown;
  for (char c : channel.substr(0, 40)) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
  return "'" + shown + (channel.size() > 40 ? "...'" : "'");
}

}  // namespace

ExrImageLayout CheckExrImage(const std::vector<uint64_t>& s, const std::vector<std::string>& channels,
                             const std::string& name) {
  ExrImageLayout image;
  image.planes = 1;
  if (s.size() == 2) {
    image.height = s[0], image.width = s[1];
  } else if (s.size() == 3 || (s.size() == 4 && s[0] == 1)) {
    image.planes = s[s.size() - 3], image.height = s[s.size() - 2], image.width = s[s.size() - 1];
  } else {
    Refuse(name, "an EXR image holds one image of C x H x W (or 1 x C x H x W, or H x W); got shape " +
                   ShapeText(s));
  }
  constexpr uint64_t kMax = std::numeric_limits<int>::max();
  if (image.planes == 0 || image.height == 0 || image.width == 0 || image.height > kMax || image.width > kMax) {
    Refuse(name, "shape " + ShapeText(s) + " has an extent that is 0 or too large for an EXR image");
  }
  image.names = channels.empty() ? DefaultChannelNames(image.planes) : channels;
  const std::vector<std::string>& names = image.names;
  if (names.size() != image.planes) {
    Refuse(name, std::to_string(names.size()) + " channel names (" + JoinNames(names) + ") for " +
                   std::to_string(image.planes) + " planes");
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i].empty()) Refuse(name, "a channel name is empty");
    // The library keeps a name up to its first NUL and at most Imf::Name::MAX_LENGTH bytes of
    // it: two names alike that far would become one channel.
    if (names[i].find('\0') != std::string::npos) {
      Refuse(name, "channel name " + ShownName(names[i]) + " holds a NUL byte, where OpenEXR would end it");
    }
    if (names[i].size() > static_cast<size_t>(Imf::Name::MAX_LENGTH)) {
      Refuse(name, "channel name " + ShownName(names[i]) + " is " + std::to_string(names[i].size()) +
                     " bytes long; OpenEXR keeps at most " + std::to_string(Imf::Name::MAX_LENGTH) +
                     " bytes of a name");
    }
    if (std::find(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(i), names[i]) !=
        names.begin() + static_cast<std::ptrdiff_t>(i)) {
      Refuse(name, "channel name " + names[i] + " is given twice");
    }
  }
  return image;
}

std::string EncodeExr(const NpyArray& array, const std::vector<std::string>& channels, const std::string& name,
                      std::optional<ExrCompression> compression) {
  // The library writes a channel from a slice of its own type only.
  std::vector<uint8_t> bytes;
  try {
    bytes = ElementBytes(array.values, array.dtype);
  } catch (const std::bad_alloc&) {
    throw ExrMemoryError(name + ": the image of shape " + ShapeText(array.shape) +
                         " does not fit in memory to be encoded");
  }
  return EncodeExr(TypedElementView{array.dtype, array.shape, bytes}, channels, name, compression);
}

std::string EncodeExr(const TypedElementView& array, const std::vector<std::string>& channels, const std::string& name,
                      std::optional<ExrCompression> compression) {
  StringSink sink;
  // Room for the pixels as they are (compression rarely adds to them): the file is not copied
  // as it grows, nor held in twice the room it needs.
  sink.reserve(array.bytes.size() + (64 << 10));
  EncodeExr(array, channels, name, compression, sink);
  return std::move(sink.bytes());
}

void EncodeExr(const TypedElementView& array, const std::vector<std::string>& channels, const std::string& name,
               std::optional<ExrCompression> compression, ByteSink& sink, unsigned threads) {
  const ExrImageLayout image = CheckExrImage(array.shape, channels, name);
  const uint64_t planes = image.planes, height = image.height, width = image.width;
  const std::vector<std::string>& names = image.names;
  const std::vector<uint64_t>& s = array.shape;
  const size_t item = DTypeSize(array.dtype);
  if (array.bytes.size() != planes * height * width * item) {
    Refuse(name, "the array holds " + std::to_string(array.bytes.size() / item) + " values, its shape " +
                   ShapeText(s) + " needs " + std::to_string(planes * height * width));
  }
  UseExrThreads();
  try {
    Imf::Header header(static_cast<int>(width), static_cast<int>(height));
    header.compression() = LibraryCompression(compression.value_or(DefaultExrCompression(array.dtype)));
    const Imf::PixelType type = array.dtype == NpyDType::kFloat16 ? Imf::HALF : Imf::FLOAT;
    for (const std::string& n : names) header.channels().insert(n, Imf::Channel(type));
    SinkStream stream(sink);
    {
      // The file's offset table is written when it closes. The library keeps two chunks in
      // flight per thread it is told of, each with its compressor's buffers.
      Imf::OutputFile file(stream, header, threads == 0 ? Imf::globalThreadCount() : static_cast<int>(threads));
      Imf::FrameBuffer frame;
      const size_t plane = static_cast<size_t>(height * width) * item;
      for (size_t i = 0; i < names.size(); ++i) {
        // The library only reads the slices it writes from.
        char* data = const_cast<char*>(reinterpret_cast<const char*>(array.bytes.data())) + i * plane;
        frame.insert(names[i], Imf::Slice::Make(type, data, header.dataWindow()));
      }
      file.setFrameBuffer(frame);
      file.writePixels(static_cast<int>(height));
    }
  } catch (const ToolError&) {
    throw;  // the sink's, naming the file
  } catch (const std::bad_alloc&) {
    throw ExrMemoryError(name + ": the image of shape " + ShapeText(s) + " does not fit in memory to be encoded");
  } catch (const std::exception& e) {
    Fail(name, std::string("cannot encode the EXR image: ") + e.what());
  }
}

void WriteExr(const fs::path& path, const NpyArray& array, const std::vector<std::string>& channels,
              std::optional<ExrCompression> compression) {
  const std::vector<uint8_t> elements = ElementBytes(array.values, array.dtype);
  WriteExr(path, TypedElementView{array.dtype, array.shape, elements}, channels, compression);
}

void WriteExr(const fs::path& path, const TypedElementView& array, const std::vector<std::string>& channels,
              std::optional<ExrCompression> compression) {
  const std::string bytes = EncodeExr(array, channels, path.string(), compression);
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  OutputSet output(dir);
  output.Write(path.filename().string(), bytes);
  output.Commit();
}

}  // namespace qvx::taau::host
