/*
 * Turns a command line into one subcommand's work and an exit status. Main picks the handler by
 * name, and the handlers defined here parse their options, do the work and report to the stream
 * they are given. Each handler nests two try blocks: what the outer one catches is a usage error
 * and gives status 2, what the inner one catches is a failure of the work and gives status 1.
 * Where a check stands therefore decides which status the user sees. The help texts sit in one
 * table that both usage functions read.
 */
#include "tools/cli/commands.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>

#include "tools/bench/bench.h"
#include "tools/run/compare.h"
#include "tools/demo/demo.h"
#include "tools/io/files.h"
#include "tools/run/gpu_runner.h"
#include "tools/io/npy.h"
#include "tools/io/tensor_file.h"
#include "tools/run/operators.h"
#include "tools/process/options.h"
#include "tools/run/reference_runner.h"
#include "tools/demo/capture.h"
#include "tools/sequence/sequence_command.h"
#include "tools/cli/version.h"

namespace qvx::taau::host {
namespace {

// One row of the help table. The name is compared in full with what the user typed, and the text
// is printed as it stands, indentation and line breaks included.
struct CommandHelp {
  const char* name;
  const char* text;
};

// The order here is the order in the full usage text. A row adds help only: the handler is chosen
// by the comparisons in Main, so a new command needs an entry in both places.
constexpr CommandHelp kCommands[] = {
    {"run",
     "  taau run OP IN... --out DIR [--dtype f32|f16] [--format npy|exr] [--channels R,G,B,...]\n"
     "           [--velocity-channels X,Y] [--velocity-scale SX,SY] [--convention blender]\n"
     "           [--compression piz|zip|zips|rle|none] [--reference [--threads N]] [--plugin PATH]\n"
     "      Runs one operator on NumPy .npy tensors (little-endian float32 or float16, C order,\n"
     "      NCHW; the jitter is a file of 2 values, x then y) or OpenEXR images (.exr: HALF or\n"
     "      FLOAT channels, one plane per channel, 1 x C x H x W over the data window) and writes\n"
     "      each output into DIR as <role>.npy or <role>.exr. OP is the operator's name or short name:\n"
     "        ORXTAAUUnjitterColor    (unjitter)   color.npy jitter.npy    -> unjittered_color.npy\n"
     "        ORXTAAUUpsample         (upsample)   color.npy jitter.npy    -> upsampled_color.npy,\n"
     "                                                                        temporal_weight.npy\n"
     "        ORXTAAUReprojectHistory (reproject)  history.npy velocity.npy -> reprojected_color.npy,\n"
     "                                                                        onscreen_mask.npy\n"
     "      --dtype     element type to run in (default: that of the first input); inputs are\n"
     "                  converted, outputs are written in it\n"
     "      --format    of the outputs (default: that of the first input); in EXR the colour keeps\n"
     "                  the colour input's channel names, the weight and mask are one channel\n"
     "                  named weight and mask; HALF for f16, FLOAT for f32\n"
     "      --channels  the colour's or history's EXR channels, in plane order (default: every\n"
     "                  channel, R, G, B, A first); a name matches the channel that ends with it\n"
     "                  after a '.': R and Combined.R match ViewLayer.Combined.R\n"
     "      --velocity-channels the velocity's EXR channels, x then y (default: the two of a\n"
     "                  two-channel file, else X, Y of a layer named for motion: Vector, motion,\n"
     "                  velocity; never a colour)\n"
     "      --velocity-scale multiplies the velocity's x and y (any format) to make it motion in\n"
     "                  low-resolution pixels, the history of output pixel p read at\n"
     "                  p - 2 x velocity: 1,1 pixels; W,H UV of a W x H frame; -1,-1 the\n"
     "                  opposite sign; -1,1 Blender's Vector pass; 0.5,0.5 high-resolution\n"
     "                  pixels (default 1,1, or -1,1 for a Blender render)\n"
     "      --convention blender: Blender's passes (Combined R, G, B, A; Vector X, Y scaled by\n"
     "                  -1,1) for files whose names are not Blender's; a Blender render\n"
     "                  (<view layer>.Combined.*, <view layer>.Vector.*) is recognised without it\n"
     "      --compression of EXR outputs, lossless (default: piz for f16, none for f32, the fastest\n"
     "                  for their size as measured)\n"
     "      --reference run the CPU reference implementation instead of the GPU, on a machine\n"
     "                  without a GPU: within the README's bounds of the GPU's numbers (a few\n"
     "                  ulps; not bit for bit)\n"
     "      --threads   threads of the CPU reference (default: one per core); every count gives\n"
     "                  the same numbers\n"
     "      --plugin    the plug-in library file to load (default: the one beside taau, else\n"
     "                  the one the build made)\n"
     "      example: taau run upsample color.npy jitter.npy --out result --dtype f16\n"},
    {"compare",
     "  taau compare A.npy B.npy [--channels R,G,B,...]   (either may be .exr)\n"
     "      Prints the largest absolute difference and the largest difference in ulps (of\n"
     "      float16 when either file is float16, else float32) between two arrays of one shape,\n"
     "      .npy or .exr (every channel, R, G, B, A first; --channels chooses an EXR file's\n"
     "      channels as for run).\n"
     "      example: taau compare gpu/upsampled_color.npy cpu/upsampled_color.npy\n"},
    {"demo",
     "  taau demo [--out DIR] [--frames N] [--size WxH] [--dtype f32|f16] [--reference [--threads N]]\n"
     "            [--plugin PATH]\n"
     "  taau demo --capture DIR [--format exr|npy] [--frames N] [--size WxH] [--dtype f32|f16]\n"
     "      Renders a synthetic moving scene (a scrolling texture, a spinning wheel and a panel\n"
     "      crossing the screen, a static fence) at low resolution with a Halton(2,3) sub-pixel\n"
     "      jitter and exact motion vectors, runs it frame by frame through unjitter, upsample\n"
     "      and reprojection (the history is the previous frame's upsampled colour) and writes\n"
     "      PNG images of every input and output plus one contact sheet per frame.\n"
     "      --out DIR (default out/demo), --frames N (default 8), --size WxH render size\n"
     "      (default 256x144; outputs are twice as large), --dtype (default f32); --reference,\n"
     "      --threads and --plugin as for run\n"
     "      --capture DIR writes the scene's frames as a capture sequence instead: per frame the\n"
     "      jittered colour and the velocity (--format, default npy) and a manifest.json for\n"
     "      taau sequence\n"
     "      example: taau demo --out /tmp/demo --frames 4\n"},
    {"sequence", kSequenceUsage},
    {"bench", kBenchUsage},
};

// Returns the status as well as printing, so that a handler can write "return Fail(...)". The
// command name is added here, which is why the messages passed in need not carry it.
int Fail(std::ostream& err, const std::string& command, const std::string& message) {
  err << "taau " << command << ": " << message << "\n";
  return 1;
}

// The command serves only to select the usage text. It is not printed as a prefix, since messages
// such as "run: no operator given" already begin with it.
int UsageFail(std::ostream& err, const std::string& command, const std::string& message) {
  err << "taau: " << message << "\n\nusage:\n" << CommandUsage(command);
  return 2;
}

// --threads, checked before anything runs; nothing when not given.
std::optional<uint32_t> ReferenceThreads(const Options& options, const std::string& command) {
  const std::optional<std::string> text = options.Value("--threads");
  if (!text) return std::nullopt;
  // Without --reference MakeRunner builds the GPU runner, which takes no thread count, so the
  // option would have no effect. It is refused rather than dropped silently.
  if (!options.Has("--reference")) {
    throw UsageError(command + ": --threads sets the CPU reference's threads and needs --reference");
  }
  return ParseCount("--threads", *text, 1, reference::kMaxThreads);
}

// Hides the choice between CPU and GPU behind OperatorRunner, and the caller owns the result. With
// --reference no plug-in path is looked up, so a missing plug-in cannot stop the CPU path.
// Otherwise DefaultPluginPath is called only when --plugin is absent; it can throw ToolError.
std::unique_ptr<OperatorRunner> MakeRunner(const Options& options, std::optional<uint32_t> threads) {
  if (options.Has("--reference")) {
    return std::make_unique<ReferenceRunner>(threads.value_or(reference::DefaultThreadCount()));
  }
  const std::optional<std::string> plugin = options.Value("--plugin");
  return std::make_unique<GpuRunner>(plugin ? PathFromUtf8(*plugin) : DefaultPluginPath());
}

std::string Describe(const NpyArray& a) { return ShapeText(a.shape) + " " + DTypeName(a.dtype); }

// " channels R,G,B" for an EXR input.
std::string ChannelsText(const TensorFile& file) {
  std::string text;
  // The text is still empty at the first channel, which therefore gets the heading, and later ones
  // get a comma. A file that lists no channels yields an empty string, so nothing is added to its
  // report line.
  for (const std::string& c : file.channels()) text += (text.empty() ? " channels " : ",") + c;
  return text;
}

// "; Blender render" when an input is read by Blender's convention.
std::string ConventionText(const std::vector<TensorFile>& sources) {
  // One such input is enough to mark the whole run, so the search stops at the first.
  for (const TensorFile& file : sources) {
    if (file.blender()) return "; Blender render";
  }
  return "";
}

// " scaled by [-1, 1]" for a velocity whose scale is not 1, 1.
std::string VelocityScaleText(std::string_view role, const TensorFile& file) {
  const std::array<float, 2>& scale = file.velocity_scale();
  // The scale matters for the velocity role alone, so other inputs print nothing whatever their
  // file object holds. The exact comparison works for the default because 1 has an exact float
  // form.
  if (role != "velocity" || (scale[0] == 1.0f && scale[1] == 1.0f)) return "";
  char text[64];
  // %g prints -1 as "-1" and 0.5 as "0.5". A float takes at most 12 characters this way, as in
  // -1.17549e-38, so the longest text is 39 characters and fits the buffer.
  std::snprintf(text, sizeof text, " scaled by [%g, %g]", scale[0], scale[1]);
  return text;
}

}  // namespace

std::string Usage() {
  std::string text =
      "taau: runs, checks, demonstrates and benchmarks the three temporal-upsampling operators of\n"
      "the orx_taau_ops plug-in (ORXTAAUUnjitterColor, ORXTAAUUpsample, ORXTAAUReprojectHistory).\n\n"
      "usage: taau COMMAND [ARGS]   (taau help, taau --help or taau COMMAND --help for this text)\n"
      "       taau --version        the version, git revision, element types and the plug-in it loads\n\n";
  // The extra newline leaves a blank line after a block that already ends in one.
  for (const CommandHelp& c : kCommands) text += std::string(c.text) + "\n";
  text += "Exit status: 0 on success, 1 when a file or an operator fails (the message names the file,\n"
          "or the operator, the status code and the operator's message), 2 for a bad command line;\n"
          "130, 143 or 129 when stopped by SIGINT, SIGTERM or SIGHUP (outputs not yet in place are\n"
          "removed, the old ones stay).\n";
  return text;
}

std::string CommandUsage(const std::string& command) {
  // The comparison is by content, since one side is a std::string. An unknown name falls through
  // to the full text, so "taau help nosuch" still prints something useful.
  for (const CommandHelp& c : kCommands) {
    if (command == c.name) return c.text;
  }
  return Usage();
}

// Works from cheap checks to costly steps: options, then file headers, then the operator's own
// shape check, and only then the data, the runner and the outputs. Keep that order when adding a
// step, or a bad command line could cost a long read before it is refused.
int RunCommand(const Arguments& args, std::ostream& out, std::ostream& err) {
  try {
    const Options options(args, "run", {"--reference"},
                          {"--out", "--dtype", "--plugin", "--threads", "--format", "--channels",
                           "--velocity-channels", "--velocity-scale", "--convention", "--compression"});
    if (options.positional().empty()) throw UsageError("run: no operator given");
    const std::optional<std::string> out_dir = options.Value("--out");
    if (!out_dir) throw UsageError("run: --out DIR is required");
    // "--out=" stores an empty string, which differs from the option being absent, so it needs a
    // test of its own.
    if (out_dir->empty()) throw UsageError("run: --out is empty; it must name the directory to write into");
    // The first positional argument is the operator and the rest are its input files, in the order
    // of op.inputs. For "unjitter color.npy jitter.npy", files[0] is the colour and files[1] the
    // jitter.
    const OperatorSpec& op = FindOperator(options.positional()[0]);
    const std::vector<std::string> files(options.positional().begin() + 1, options.positional().end());
    // Stays unset when --dtype is absent, because the default is the element type of the first
    // input and that is known only after its header is read.
    std::optional<NpyDType> dtype;
    if (const auto text = options.Value("--dtype")) dtype = ParseDType("--dtype", *text);
    std::optional<TensorFormat> format;
    if (const auto text = options.Value("--format")) format = ParseFormat("--format", *text);
    const InputChannels channels = ParseInputChannels(options);
    std::optional<ExrCompression> compression;
    if (const auto text = options.Value("--compression")) compression = ParseExrCompression("--compression", *text);
    const std::optional<uint32_t> threads = ReferenceThreads(options, "run");

    try {
      // Every header is read and checked before any data.
      if (format) RequireFormat(*format, "--format exr");
      // sources, inputs, files and op.inputs share one index: entry i of each belongs to the same
      // input. sources keeps the opened files so that their values can be read later, after the
      // checks.
      std::vector<TensorFile> sources;
      std::vector<NpyArray> inputs;
      for (const std::string& file : files) {
        const size_t i = inputs.size();
        // Adds the file to sources and only its header to inputs. A file beyond the operator's
        // input count gets an empty role, which keeps the index within op.inputs until CheckInputs
        // sees the full list.
        inputs.push_back(
            sources.emplace_back(PathFromUtf8(file), i < op.inputs.size() ? op.inputs[i] : "", channels).header());
        LimitRank(inputs.back(), file);
      }
      // files[0] and inputs[0] are read just below with no test of their own, so an empty or wrong
      // list of inputs has to be stopped here.
      CheckInputs(op, inputs, files);
      // With color.exr and jitter.npy the outputs are EXR unless --format says otherwise, since
      // only the first input counts.
      const TensorFormat out_format = format.value_or(FormatOf(files[0]));
      const NpyDType run_dtype = dtype.value_or(inputs[0].dtype);
      // A shape the operator refuses costs no memory for its data, nor does an output the
      // format cannot hold.
      const details::DeclaredOutputs declared = CheckCreate(op, inputs, run_dtype);
      for (const details::TensorInfo& output : declared.view()) {
        RequireOutputFits(out_format, DeclaredShape(output), files[0]);
      }
      // Fills in the values alone. Each input keeps the element type of its file, and run_dtype is
      // handed to Run separately.
      for (size_t i = 0; i < inputs.size(); ++i) inputs[i].values = sources[i].ReadValues();

      std::unique_ptr<OperatorRunner> runner = MakeRunner(options, threads);
      const std::vector<NpyArray> outputs = runner->Run(op, inputs, run_dtype);
      // The outputs appear together, and only once all are written.
      OutputSet written(PathFromUtf8(*out_dir));
      std::vector<std::filesystem::path> paths;
      // outputs[i] goes with op.outputs[i], which gives both the file name and the role for
      // encoding.
      for (size_t i = 0; i < outputs.size(); ++i) {
        const std::string file = OutputFileName(op.outputs[i], out_format);
        // The first input's channel names go along so that an EXR colour output can keep them. The
        // paths are collected for the report below.
        paths.push_back(written.Write(file, EncodeOutput(op.outputs[i], outputs[i], out_format, sources[0].channels(),
                                                         PathToUtf8(PathFromUtf8(*out_dir) / file),
                                                         compression)));
      }
      // Must stay after the loop. The upsample operator has two outputs: if encoding the second
      // throws, this line is not reached and the first is not put in place alone.
      written.Commit();

      // The report comes after the commit, so a printed "out" line refers to a file that is
      // already in place.
      out << "run: " << op.name << " on the " << runner->Description() << ", "
          << (run_dtype == NpyDType::kFloat16 ? "float16" : "float32") << ConventionText(sources) << "\n";
      for (size_t i = 0; i < inputs.size(); ++i) {
        out << "  in  " << op.inputs[i] << ": " << files[i] << " " << Describe(inputs[i]) << ChannelsText(sources[i])
            << VelocityScaleText(op.inputs[i], sources[i]) << "\n";
      }
      for (size_t i = 0; i < outputs.size(); ++i) {
        out << "  out " << op.outputs[i] << ": " << PathToUtf8(paths[i]) << " " << Describe(outputs[i]) << "\n";
      }
      return 0;
    } catch (const std::exception& e) {
      return Fail(err, "run", e.what());
    }
  } catch (const UsageError& e) {
    return UsageFail(err, "run", e.what());
  } catch (const ToolError& e) {
    return UsageFail(err, "run", e.what());  // an unknown operator
  }
}

// Reports differences but does not judge them: the status is 0 even when the files differ widely.
// A caller that needs a tolerance has to read the numbers from the last line.
int CompareCommand(const Arguments& args, std::ostream& out, std::ostream& err) {
  try {
    const Options options(args, "compare", {}, {"--channels"});
    if (options.positional().size() != 2) throw UsageError("compare: needs exactly two files");
    const std::string& a_name = options.positional()[0];
    const std::string& b_name = options.positional()[1];
    std::vector<std::string> channels;
    if (const auto v = options.Value("--channels")) channels = ParseNameList("--channels", *v);
    try {
      // The channel list is passed only to an EXR file, so one command can compare an EXR with a
      // .npy. With "gpu.exr cpu.npy --channels R,G,B", the second file gets an empty list.
      const NpyArray a = ReadTensor(PathFromUtf8(a_name), FormatOf(a_name) == TensorFormat::kExr ? channels : std::vector<std::string>{});
      const NpyArray b = ReadTensor(PathFromUtf8(b_name), FormatOf(b_name) == TensorFormat::kExr ? channels : std::vector<std::string>{});
      const Comparison c = Compare(a, a_name, b, b_name);
      char line[256];
      out << "compare: " << a_name << " " << Describe(a) << " vs " << b_name << " " << Describe(b) << ", "
          << c.elements << " elements\n";
      // Empty arrays have no largest element, and reading values at the stored index would go out
      // of bounds.
      if (c.elements > 0) {
        // The index is a flat one: a.shape turns it into text, and the same number reads both
        // arrays, so this relies on equal shapes. Nine significant digits are enough to tell two
        // float32 values apart.
        std::snprintf(line, sizeof line, "  largest absolute difference: %.9g at %s (%.9g vs %.9g)\n", c.max_abs,
                      IndexText(a.shape, c.max_abs_index).c_str(), a.values[c.max_abs_index],
                      b.values[c.max_abs_index]);
        out << line;
        // Has its own index because the two maxima can lie at different elements. A difference of
        // 1 near 1000000 is 16 float32 ulps, while 0.001 just above 1 is about 8389. The cast
        // makes the argument match %llu whatever type the count has.
        std::snprintf(line, sizeof line, "  largest difference in %s ulps: %llu at %s (%.9g vs %.9g)\n",
                      DTypeName(c.ulp_dtype), static_cast<unsigned long long>(c.max_ulps),
                      IndexText(a.shape, c.max_ulps_index).c_str(), a.values[c.max_ulps_index],
                      b.values[c.max_ulps_index]);
        out << line;
      }
      if (c.nan_mismatches > 0) out << "  NaN in one file only: " << c.nan_mismatches << " elements\n";
      // One line of key=value pairs that is printed even for empty arrays, so a script can look
      // for the same keys each time.
      std::snprintf(line, sizeof line, "compare max_abs=%.9g max_ulps=%llu ulp_dtype=%s elements=%llu nan_mismatches=%llu\n",
                    c.max_abs, static_cast<unsigned long long>(c.max_ulps), DTypeName(c.ulp_dtype),
                    static_cast<unsigned long long>(c.elements), static_cast<unsigned long long>(c.nan_mismatches));
      out << line;
      return 0;
    } catch (const std::exception& e) {
      return Fail(err, "compare", e.what());
    }
  } catch (const UsageError& e) {
    return UsageFail(err, "compare", e.what());
  }
}

// Has two modes behind one set of options: --capture writes the scene's frames to disk, otherwise
// the scene is run through the operators. The size and the element type are settled before the
// mode is chosen, so both obey the same limits.
int DemoCommand(const Arguments& args, std::ostream& out, std::ostream& err) {
  try {
    const Options options(args, "demo", {"--reference"},
                          {"--out", "--frames", "--size", "--dtype", "--plugin", "--threads", "--capture",
                           "--format"});
    if (!options.positional().empty()) throw UsageError("demo: unexpected argument " + options.positional()[0]);
    // Options that are not given leave the defaults of this struct in place, and the size checks
    // below apply to those too.
    DemoOptions demo;
    if (const auto v = options.Value("--out")) {
      if (v->empty()) throw UsageError("demo: --out is empty; it must name the directory to write into");
      demo.out = PathFromUtf8(*v);
    }
    if (const auto v = options.Value("--frames")) demo.frames = ParseCount("--frames", *v, 1, 10000);
    if (const auto v = options.Value("--size")) ParseSize("--size", *v, demo.width, demo.height);
    if (const auto v = options.Value("--dtype")) demo.dtype = ParseDType("--dtype", *v);
    // ParseSize takes sides from 1 to 16384, so "4x4" parses and is refused only here.
    if (demo.width < 8 || demo.height < 8) throw UsageError("demo: --size must be at least 8x8");
    // An empty string means that the size is acceptable; otherwise the text says what is wrong.
    if (const std::string problem = DemoSizeProblem(demo.width, demo.height); !problem.empty()) {
      throw UsageError("demo: " + problem);
    }
    const std::optional<uint32_t> threads = ReferenceThreads(options, "demo");
    try {
      // Returns before MakeRunner, so writing a capture needs neither a GPU nor a plug-in.
      if (const auto capture = options.Value("--capture")) {
        const TensorFormat format = ParseFormat("--format", options.Value("--format").value_or("npy"));
        RequireFormat(format, "--format");
        WriteCapture(demo, PathFromUtf8(*capture), format, out);
        return 0;
      }
      std::unique_ptr<OperatorRunner> runner = MakeRunner(options, threads);
      // The runner is lent by reference and stays owned here, so it lives until the demo has
      // finished.
      RunDemo(demo, *runner, out);
      return 0;
    } catch (const std::bad_alloc&) {
      // Within the limits, a size can still exceed this machine's memory (4096x4096 holds
      // about 10 GB).
      return Fail(err, "demo", "out of memory at --size " + std::to_string(demo.width) + "x" +
                                   std::to_string(demo.height) + "; try a smaller size");
    } catch (const std::exception& e) {
      // bad_alloc derives from std::exception, so its handler has to stay above this one, or the
      // advice about a smaller size would be lost.
      return Fail(err, "demo", e.what());
    }
  } catch (const UsageError& e) {
    return UsageFail(err, "demo", e.what());
  }
}

// Tests in a fixed order: general help, version, help for a command, then dispatch.
int Main(const Arguments& args, std::ostream& out, std::ostream& err) {
  // The emptiness test must come first, as the others read args[0]. "taau help run" prints the
  // part for run alone. Help goes to the normal output with status 0, even when no command was
  // given.
  if (args.empty() || args[0] == "help" || args[0] == "-h" || args[0] == "--help") {
    out << (args.size() >= 2 ? CommandUsage(args[1]) : Usage());
    return 0;
  }
  if (args[0] == "--version") {
    if (args.size() > 1) {
      err << "taau: --version takes no arguments, got " << args[1] << "\n";
      return 2;
    }
    out << VersionText();
    return 0;
  }
  const std::string& command = args[0];
  // Drops the command's name, so a handler's first positional argument is its own, such as the
  // operator for run.
  const Arguments rest(args.begin() + 1, args.end());
  // Done before the handlers parse, so "taau run --help" works although run would otherwise demand
  // an operator.
  for (const std::string& arg : rest) {
    if (arg == "--help" || arg == "-h") {
      out << CommandUsage(command);
      return 0;
    }
  }
  if (command == "run") return RunCommand(rest, out, err);
  if (command == "compare") return CompareCommand(rest, out, err);
  if (command == "demo") return DemoCommand(rest, out, err);
  if (command == "bench") return BenchCommand(rest, out, err);
  if (command == "sequence") return SequenceCommand(rest, out, err);
  // The usage goes to the error stream here, unlike requested help, and the status is 2.
  err << "taau: unknown command '" << command << "'\n\n" << Usage();
  return 2;
}

}  // namespace qvx::taau::host
