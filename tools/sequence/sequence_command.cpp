#include "tools/sequence/sequence_command.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>

#include "tools/process/options.h"
#include "tools/run/engine.h"
#include "tools/run/gpu_runner.h"
#include "tools/sequence/sequence_runner.h"
#include "tools/sequence/sheet.h"

namespace qvx::taau::host {
namespace {

std::atomic<bool> g_interrupted{false};

extern "C" void OnInterrupt(int) { g_interrupted.store(true); }

// SIGINT and SIGTERM finish the frame being written and stop, for as long as it lives.
class InterruptScope {
 public:
  InterruptScope() {
    g_interrupted.store(false);
    previous_int_ = std::signal(SIGINT, OnInterrupt);
    previous_term_ = std::signal(SIGTERM, OnInterrupt);
  }
  ~InterruptScope() {
    std::signal(SIGINT, previous_int_);
    std::signal(SIGTERM, previous_term_);
  }

 private:
  void (*previous_int_)(int);
  void (*previous_term_)(int);
};

int UsageFail(std::ostream& err, const std::string& message) {
  err << "taau: " << message << "\n\nusage:\n" << kSequenceUsage;
  return 2;
}

}  // namespace


int SequenceCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  SequenceOptions options;
  std::string manifest_path;
  Engine engine = Engine::kGpu;
  std::optional<uint32_t> sheet;
  std::filesystem::path plugin;
  try {
    const Options parsed(args, "sequence", {"--reference", "--force"}, {"--out", "--format", "--dtype", "--plugin", "--sheet", "--engine"});
    if (parsed.positional().size() != 1) throw UsageError("sequence: needs exactly one manifest file");
    manifest_path = parsed.positional()[0];
    const std::optional<std::string> out_dir = parsed.Value("--out");
    if (!out_dir) throw UsageError("sequence: --out DIR is required");
    options.out = *out_dir;
    options.force = parsed.Has("--force");
    if (const auto v = parsed.Value("--dtype")) options.dtype = ParseDType("--dtype", *v);
    if (const auto v = parsed.Value("--format")) options.format = ParseFormat("--format", *v);
    if (const auto v = parsed.Value("--engine")) {
      try {
        engine = ParseEngine("--engine", *v);
      } catch (const ToolError& e) {
        throw UsageError(std::string("sequence: ") + e.what());
      }
      if (parsed.Has("--reference") && engine != Engine::kCpu) {
        throw UsageError("sequence: --reference is --engine cpu; it cannot go with --engine " + *v);
      }
    } else if (parsed.Has("--reference")) {
      engine = Engine::kCpu;
    }
    if (const auto v = parsed.Value("--sheet")) sheet = ParseCount("--sheet", *v, 0, 1u << 30);
    plugin = parsed.Value("--plugin").value_or(DefaultPluginPath().string());
  } catch (const UsageError& e) {
    return UsageFail(err, e.what());
  }

  try {
    if (options.format) RequireFormat(*options.format, "--format");
    const SequencePlan plan = PlanSequence(ReadManifest(manifest_path), options);
    if (sheet && *sheet >= plan.frames.size()) {
      throw ToolError("--sheet " + std::to_string(*sheet) + ": the sequence has frames 0 to " +
                      std::to_string(plan.frames.size() - 1));
    }
    const EngineChoice choice = ChooseEngine(engine);
    SequenceRunner runner(MakeSession(choice, plugin), EngineDescription(choice));

    const uint32_t total = static_cast<uint32_t>(plan.frames.size());
    out << "sequence: " << plan.manifest.name << ": " << total << " frames, " << plan.to_run << " to run, "
        << total - plan.to_run << " already there; "
        << (plan.dtype == NpyDType::kFloat16 ? "float16" : "float32") << " on the " << runner.description()
        << (choice.reason.empty() ? "" : " (--engine auto: " + choice.reason + ")") << ", writing " << FormatExtension(plan.format) << " files to " << options.out.string() << "\n"
        << std::flush;
    StreamProgress progress(out, &out == &std::cout && StdoutIsTerminal(), total, plan.to_run);
    const auto start = std::chrono::steady_clock::now();
    SequenceResult result;
    {
      InterruptScope interrupts;
      result = runner.Run(plan, progress, &g_interrupted);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char summary[256];
    std::snprintf(summary, sizeof summary, "sequence: %s: %u frames run, %u skipped in %.1f s (%.1f frames/s)\n",
                  plan.manifest.name.c_str(), result.done, result.skipped, seconds,
                  seconds > 0 ? result.done / seconds : 0.0);
    out << summary;
    if (!result.ok()) {
      err << "taau sequence: " << result.error << "\n";
      return result.cancelled ? 130 : 1;
    }
    if (sheet) {
      const std::string title = plan.manifest.name + "  frame " + std::to_string(*sheet) + "   " +
                                std::to_string(plan.frames.size()) + " frames   " + runner.description();
      out << "sequence: contact sheet of frame " << *sheet << ": "
          << WriteSequenceSheet(plan, *sheet, title).string() << "\n";
    }
    return 0;
  } catch (const std::exception& e) {
    err << "taau sequence: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace qvx::taau::host
