#include "tools/io/exr.h"

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputPart.h>
#include <ImfMultiPartInputFile.h>
#include <ImfOutputFile.h>
#include <ImfPartType.h>
#include <ImfThreading.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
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

std::string LastComponent(const std::string& channel) {
  const size_t dot = channel.rfind('.');
  return dot == std::string::npos ? channel : channel.substr(dot + 1);
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& n : names) text += (text.empty() ? "" : ", ") + n;
  return text;
}

// The channel that name stands for, or nothing when none matches; several matches are refused.
std::optional<std::string> Resolve(const std::vector<std::string>& file_channels, const std::string& name,
                                   const std::string& file) {
  std::vector<std::string> matches;
  for (const std::string& c : file_channels) {
    if (c == name) return c;
    if (LastComponent(c) == name) matches.push_back(c);
  }
  if (matches.empty()) return std::nullopt;
  if (matches.size() > 1) {
    Refuse(file, "channel name '" + name + "' is ambiguous: it matches " + JoinNames(matches) +
                   "; name one of them in full");
  }
  return matches[0];
}

std::vector<std::string> Choose(const std::vector<std::string>& file_channels,
                                const std::vector<std::string>& requested, const std::string& file) {
  std::vector<std::string> chosen;
  if (requested.empty()) {
    for (const char* first : {"R", "G", "B", "A"}) {
      if (const auto c = Resolve(file_channels, first, file)) chosen.push_back(*c);
    }
    for (const std::string& c : file_channels) {
      if (std::find(chosen.begin(), chosen.end(), c) == chosen.end()) chosen.push_back(c);
    }
    if (chosen.empty()) Fail(file, "the image has no channels");
    return chosen;
  }
  for (const std::string& name : requested) {
    const auto c = Resolve(file_channels, name, file);
    if (!c) Refuse(file, "no channel '" + name + "'; the file has " + JoinNames(file_channels));
    if (std::find(chosen.begin(), chosen.end(), *c) != chosen.end()) {
      Refuse(file, "channel " + *c + " is chosen twice");
    }
    chosen.push_back(*c);
  }
  return chosen;
}

constexpr int64_t kMaxExtent = 65536;

const char* PixelTypeName(Imf::PixelType type) {
  switch (type) {
    case Imf::HALF: return "HALF";
    case Imf::FLOAT: return "FLOAT";
    case Imf::UINT: return "UINT";
    default: return "of an unknown pixel type";
  }
}

// An Imf output stream into memory; the library seeks back to fill in its offset table.
class MemoryStream : public Imf::OStream {
 public:
  MemoryStream() : Imf::OStream("memory") {}
  void write(const char c[], int n) override {
    const size_t end = position_ + static_cast<size_t>(n);
    if (end > bytes_.size()) bytes_.resize(end);
    std::memcpy(bytes_.data() + position_, c, static_cast<size_t>(n));
    position_ = end;
  }
  uint64_t tellp() override { return position_; }
  void seekp(uint64_t pos) override { position_ = static_cast<size_t>(pos); }
  std::string& bytes() { return bytes_; }
  void reserve(size_t bytes) { bytes_.reserve(bytes); }

 private:
  std::string bytes_;
  size_t position_ = 0;
};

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
  explicit Reader(const std::string& path) : file(path.c_str()) {}
  Imf::MultiPartInputFile file;
};

ExrFile::ExrFile(const fs::path& path, const std::vector<std::string>& channels, size_t max_planes)
    : name_(path.string()) {
  InputFile{path};  // a regular file that exists, or an error that says which it is not
  UseExrThreads();
  try {
    reader_ = std::make_unique<Reader>(name_);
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
    channels_ = Choose(file_channels_, channels, name_);
    if (max_planes > 0 && channels_.size() > max_planes) channels_.resize(max_planes);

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
    header_.dtype = any_float ? NpyDType::kFloat32 : NpyDType::kFloat16;
    header_.shape = {1, channels_.size(), static_cast<uint64_t>(height), static_cast<uint64_t>(width)};
  } catch (const ToolError&) {
    throw;
  } catch (const std::exception& e) {
    Fail(name_, std::string("cannot read the EXR file: ") + e.what());
  }
}

ExrFile::~ExrFile() = default;
ExrFile::ExrFile(ExrFile&&) noexcept = default;
ExrFile& ExrFile::operator=(ExrFile&&) noexcept = default;

void ExrFile::ReadPlanes(bool halves, void* data) {
  try {
    Imf::InputPart part(reader_->file, 0);
    const Imath::Box2i& window = part.header().dataWindow();
    const size_t plane = header_.shape[2] * header_.shape[3];
    const size_t size = halves ? sizeof(uint16_t) : sizeof(float);
    Imf::FrameBuffer frame;
    for (size_t i = 0; i < channels_.size(); ++i) {
      // The library converts HALF to FLOAT exactly; HALF into HALF is copied.
      frame.insert(channels_[i], Imf::Slice::Make(halves ? Imf::HALF : Imf::FLOAT,
                                                  static_cast<char*>(data) + i * plane * size, window));
    }
    part.setFrameBuffer(frame);
    part.readPixels(window.min.y, window.max.y);
  } catch (const std::exception& e) {
    Fail(name_, std::string("cannot read the pixels: ") + e.what());
  }
}

std::vector<float> ExrFile::ReadValues() {
  std::vector<float> values;
  try {
    values.resize(header_.ElementCount());
  } catch (const std::exception&) {
    Fail(name_, "shape " + ShapeText(header_.shape) + " does not fit in memory");
  }
  ReadPlanes(false, values.data());
  return values;
}

std::vector<uint8_t> ExrFile::ReadElements(NpyDType dtype) {
  const bool halves = dtype == NpyDType::kFloat16 && header_.dtype == NpyDType::kFloat16;
  if (dtype == NpyDType::kFloat16 && !halves) {
    // FLOAT channels run in float16: rounded as every other float input is.
    return ElementBytes(ReadValues(), NpyDType::kFloat16);
  }
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(header_.ElementCount() * DTypeSize(dtype));
  } catch (const std::exception&) {
    Fail(name_, "shape " + ShapeText(header_.shape) + " does not fit in memory");
  }
  ReadPlanes(halves, bytes.data());
  return bytes;
}

NpyArray ReadExr(const fs::path& path, const std::vector<std::string>& channels) {
  ExrFile file(path, channels);
  NpyArray array = file.header();
  array.values = file.ReadValues();
  return array;
}

std::string EncodeExr(const NpyArray& array, const std::vector<std::string>& channels, const std::string& name) {
  // The library writes a channel from a slice of its own type only.
  const std::vector<uint8_t> bytes = ElementBytes(array.values, array.dtype);
  return EncodeExr(ElementView{array.dtype, array.shape, bytes}, channels, name);
}

std::string EncodeExr(const ElementView& array, const std::vector<std::string>& channels, const std::string& name) {
  const std::vector<uint64_t>& s = array.shape;
  uint64_t planes = 1, height = 0, width = 0;
  if (s.size() == 2) {
    height = s[0], width = s[1];
  } else if (s.size() == 3 || (s.size() == 4 && s[0] == 1)) {
    planes = s[s.size() - 3], height = s[s.size() - 2], width = s[s.size() - 1];
  } else {
    Refuse(name, "an EXR image holds one image of C x H x W (or 1 x C x H x W, or H x W); got shape " +
                   ShapeText(s));
  }
  constexpr uint64_t kMax = std::numeric_limits<int>::max();
  if (planes == 0 || height == 0 || width == 0 || height > kMax || width > kMax) {
    Refuse(name, "shape " + ShapeText(s) + " has an extent that is 0 or too large for an EXR image");
  }
  const std::vector<std::string> names = channels.empty() ? DefaultChannelNames(planes) : channels;
  if (names.size() != planes) {
    Refuse(name, std::to_string(names.size()) + " channel names (" + JoinNames(names) + ") for " +
                   std::to_string(planes) + " planes");
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i].empty()) Refuse(name, "a channel name is empty");
    if (std::find(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(i), names[i]) !=
        names.begin() + static_cast<std::ptrdiff_t>(i)) {
      Refuse(name, "channel name " + names[i] + " is given twice");
    }
  }
  const size_t item = DTypeSize(array.dtype);
  if (array.bytes.size() != planes * height * width * item) {
    Refuse(name, "the array holds " + std::to_string(array.bytes.size() / item) + " values, its shape " +
                   ShapeText(s) + " needs " + std::to_string(planes * height * width));
  }
  UseExrThreads();
  try {
    Imf::Header header(static_cast<int>(width), static_cast<int>(height));
    header.compression() = Imf::PIZ_COMPRESSION;
    const Imf::PixelType type = array.dtype == NpyDType::kFloat16 ? Imf::HALF : Imf::FLOAT;
    for (const std::string& n : names) header.channels().insert(n, Imf::Channel(type));
    MemoryStream stream;
    // Room for the pixels as they are (compression rarely adds to them): the file is not copied
    // as it grows, nor held in twice the room it needs.
    stream.reserve(array.bytes.size() + (64 << 10));
    {
      // The file's offset table is written when it closes.
      Imf::OutputFile file(stream, header);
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
    return std::move(stream.bytes());
  } catch (const std::exception& e) {
    Fail(name, std::string("cannot encode the EXR image: ") + e.what());
  }
}

void WriteExr(const fs::path& path, const NpyArray& array, const std::vector<std::string>& channels) {
  const std::vector<uint8_t> elements = ElementBytes(array.values, array.dtype);
  WriteExr(path, ElementView{array.dtype, array.shape, elements}, channels);
}

void WriteExr(const fs::path& path, const ElementView& array, const std::vector<std::string>& channels) {
  const std::string bytes = EncodeExr(array, channels, path.string());
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  OutputSet output(dir);
  output.Write(path.filename().string(), bytes);
  output.Commit();
}

}  // namespace qvx::taau::host
