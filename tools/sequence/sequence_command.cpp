/*
 * Parses the command line of a sequence run, plans the run from the manifest, carries it out and
 * reports how it ended. Parsing comes first, and a UsageError there prints the usage text and
 * gives 2; an exception while planning or running gives 1. Options and manifest must be settled
 * before PlanSequence, which copies both into the plan that the runner, the summary and the
 * contact sheet work from.
 */
#include "tools/sequence/sequence_command.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>

#include "tools/io/files.h"
#include "tools/process/interrupts.h"
#include "tools/process/options.h"
#include "tools/run/engine.h"
#include "tools/run/gpu_runner.h"
#include "tools/sequence/sequence_runner.h"
#include "tools/sequence/sheet.h"

namespace qvx::taau::host {
namespace {

int UsageFail(std::ostream& err, const std::string& message) {
  err << "taau: " << message << "\n\nusage:\n" << kSequenceUsage;
  return 2;
}

}  // namespace


int SequenceCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  SequenceOptions options;
  std::string manifest_path;
  Engine engine = Engine::kGpu;
  // Unset means the option was not given, which a plain number could not say: 0 is a valid frame
  // number for --sheet.
  std::optional<uint32_t> sheet;
  std::filesystem::path plugin;
  std::optional<uint32_t> threads;
  std::optional<Convention> convention;
  std::optional<ExrCompression> compression;
  try {
    const Options parsed(args, "sequence", {"--reference", "--force"},
                         {"--out", "--format", "--dtype", "--plugin", "--sheet", "--engine", "--threads", "--convention",
                          "--compression"});
    if (parsed.positional().size() != 1) throw UsageError("sequence: needs exactly one manifest file");
    manifest_path = parsed.positional()[0];
    const std::optional<std::string> out_dir = parsed.Value("--out");
    if (!out_dir) throw UsageError("sequence: --out DIR is required");
    // An empty path joined with a file name is the bare name, so the outputs would land in the
    // current directory.
    if (out_dir->empty()) throw UsageError("sequence: --out is empty; it must name the directory to write into");
    options.out = PathFromUtf8(*out_dir);
    options.force = parsed.Has("--force");
    if (const auto v = parsed.Value("--dtype")) options.dtype = ParseDType("--dtype", *v);
    if (const auto v = parsed.Value("--format")) options.format = ParseFormat("--format", *v);
    if (const auto v = parsed.Value("--engine")) {
      try {
        engine = ParseEngine("--engine", *v);
      } catch (const ToolError& e) {
        throw UsageError(std::string("sequence: ") + e.what());
      }
      // --reference beside --engine cpu is merely redundant and passes; beside gpu or auto it is
      // refused.
      if (parsed.Has("--reference") && engine != Engine::kCpu) {
        throw UsageError("sequence: --reference is --engine cpu; it cannot go with --engine " + *v);
      }
    } else if (parsed.Has("--reference")) {
      engine = Engine::kCpu;
    }
    if (const auto v = parsed.Value("--sheet")) sheet = ParseCount("--sheet", *v, 0, 1u << 30);
    plugin = PathFromUtf8(parsed.Value("--plugin").value_or(PathToUtf8(DefaultPluginPath())));
    if (const auto v = parsed.Value("--threads")) {
      // This tests the engine asked for, not the one chosen later, so auto accepts --threads even
      // if it then settles on the GPU.
      if (engine == Engine::kGpu) {
        throw UsageError("sequence: --threads sets the CPU reference's threads and needs --engine cpu or auto (or --reference)");
      }
      threads = ParseCount("--threads", *v, 1, reference::kMaxThreads);
    }
    try {
      if (const auto v = parsed.Value("--convention")) convention = ParseConvention("--convention", *v);
      if (const auto v = parsed.Value("--compression")) compression = ParseExrCompression("--compression", *v);
    } catch (const ToolError& e) {
      throw UsageError(e.what());
    }
  } catch (const UsageError& e) {
    return UsageFail(err, e.what());
  }

  try {
    const EngineChoice choice = ChooseEngine(engine);
    options.engine = EngineDescription(choice);
    if (!choice.cpu) options.plugin = plugin;
    if (options.format) RequireFormat(*options.format, "--format");
    Manifest manifest = ReadManifest(PathFromUtf8(manifest_path));
    // The command line overrides the manifest's convention, and has to do so before planning,
    // which reads the frame files' headers by it.
    if (convention) manifest.convention = *convention;
    options.compression = compression;
    const SequencePlan plan = PlanSequence(manifest, options);
    // FRAME is a frame's number, not its index, so it can be checked only against the plan. With
    // frames numbered 10 to 14, --sheet 3 fails here with "the sequence has frames 10 to 14",
    // before any frame runs.
    if (sheet && plan.FindNumber(*sheet) == nullptr) {
      throw ToolError("--sheet " + std::to_string(*sheet) + ": the sequence has " + plan.NumbersText());
    }
    SequenceRunner runner(MakeSession(choice, plugin, threads.value_or(reference::DefaultThreadCount())),
                          options.engine);

    const uint32_t total = static_cast<uint32_t>(plan.frames.size());
    out << "sequence: " << plan.manifest.name << ": " << total << " frames, " << plan.to_run << " to run, "
        << total - plan.to_run << " already there; "
        << (plan.dtype == NpyDType::kFloat16 ? "float16" : "float32") << " on the " << runner.description()
        << (choice.reason.empty() ? "" : " (--engine auto: " + choice.reason + ")") << ", writing "
        << FormatExtension(plan.format) << " files to " << PathToUtf8(options.out)
        << (plan.convention_note.empty() ? "" : "; " + plan.convention_note) << "\n"
        << std::flush;
    // What standard output is tells nothing about another stream, so the rewritten line also needs
    // out to be std::cout itself.
    StreamProgress progress(out, &out == &std::cout && StdoutIsTerminal(), total, plan.to_run);
    const auto start = std::chrono::steady_clock::now();
    SequenceResult result;
    // A signal stops the run after the frames in flight are written; later ones stop at once.
    std::optional<DeferredStop> stop(std::in_place);
    result = runner.Run(plan, progress, &stop->requested());
    // Status and name are read while the object exists; reset destroys it before the summary and
    // the sheet.
    const int stop_status = stop->exit_status();
    const char* const stop_name = stop->signal_name();
    stop.reset();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char summary[256];
    // The rate leaves out skipped frames: 60 run and 40 skipped in 7.5 s give 8.0 frames/s.
    std::snprintf(summary, sizeof summary, "sequence: %s: %u frames run, %u skipped in %.1f s (%.1f frames/s)\n",
                  plan.manifest.name.c_str(), result.done, result.skipped, seconds,
                  seconds > 0 ? result.done / seconds : 0.0);
    out << summary;
    // An interrupted run carries an error text too, so this test comes before ok() to return the
    // signal's status instead of 1.
    if (result.cancelled) {
      err << "taau sequence: stopped by " << stop_name << " before frame " << result.failed_frame.value_or(0)
          << "; the frames before it are written\n";
      return stop_status;
    }
    if (!result.ok()) {
      err << "taau sequence: " << result.error << "\n";
      return 1;
    }
    // Drawn from the plan once the run has succeeded, even if every frame was skipped. An
    // exception here still gives 1, though the frames are in place.
    if (sheet) {
      const std::string title = plan.manifest.name + "  frame " + std::to_string(*sheet) + "   " +
                                std::to_string(plan.frames.size()) + " frames   " + runner.description();
      out << "sequence: contact sheet of frame " << *sheet << ": "
          << PathToUtf8(WriteSequenceSheet(plan, *sheet, title)) << "\n";
    }
    return 0;
  } catch (const std::exception& e) {
    err << "taau sequence: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace qvx::taau::host
