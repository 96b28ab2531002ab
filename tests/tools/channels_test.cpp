// Which channels of a file make the planes: names as renderers write them, the defaults for
// images and velocity, and Blender's renders recognised by their channel names.
#include "tools/io/channels.h"

#include <gtest/gtest.h>

#include "tests/tools/taau_process.h"
#include "tools/io/exr.h"
#include "tools/io/tensor_file.h"

namespace qvx::taau::host {
namespace {

using Names = std::vector<std::string>;

// Blender's multilayer render as EXR stores it (sorted by name).
const Names kBlender = {"ViewLayer.Combined.A", "ViewLayer.Combined.B", "ViewLayer.Combined.G", "ViewLayer.Combined.R",
                        "ViewLayer.Depth.Z",    "ViewLayer.Vector.W",   "ViewLayer.Vector.X",   "ViewLayer.Vector.Y",
                        "ViewLayer.Vector.Z"};
const Names kLayers = {"diffuse.B", "diffuse.G", "diffuse.R", "specular.B", "specular.G", "specular.R"};

// Each case goes through ChooseChannels once and must end as it describes: either these channels
// in this order, or an ExrArgumentError whose text holds the given fragments. The same kBlender
// list recurs with different uses and conventions, which isolates the effect of each argument.
TEST(Channels, ChoiceByNameDefaultAndConvention) {
  struct Case {
    const char* what;
    Names file;
    // Empty asks for the defaults. Otherwise an entry may be the tail of a channel name cut at a
    // '.', so R finds ViewLayer.Combined.R while ombined.R finds nothing.
    Names names;
    ChannelUse use;
    // kAuto recognises a Blender render from its channel names and kNone turns that off: for
    // kBlender read as an image with no names, the first gives the four Combined channels and the
    // second all nine.
    Convention convention;
    // Order counts as well as membership. A file sorted by name lists B before G before R, so the
    // expected R, G, B also checks the reordering.
    Names expected;           // when it is chosen
    // Stays true when names are given, as long as the convention recognised the file, so a
    // hand-picked Vector.X can still count as Blender's. Under kNone it is false for the same
    // file.
    bool blender;             // Blender's convention chose them
    // Empty means the choice must succeed. Fragments rather than the full text let one case check
    // separate parts of a long message.
    Names error;              // parts of the message, when refused
  };
  const auto kImage = ChannelUse::kImage;
  const auto kVelocity = ChannelUse::kVelocity;
  const Names blender_rgba = {"ViewLayer.Combined.R", "ViewLayer.Combined.G", "ViewLayer.Combined.B",
                              "ViewLayer.Combined.A"};
  const std::vector<Case> cases = {
      {"a Blender render's colour", kBlender, {}, kImage, Convention::kAuto, blender_rgba, true, {}},
      {"a Blender render's velocity", kBlender, {}, kVelocity, Convention::kAuto,
       {"ViewLayer.Vector.X", "ViewLayer.Vector.Y"}, true, {}},
      {"a plain read of a Blender render: every channel, R G B A first", kBlender, {}, kImage, Convention::kNone,
       {"ViewLayer.Combined.R", "ViewLayer.Combined.G", "ViewLayer.Combined.B", "ViewLayer.Combined.A",
        "ViewLayer.Depth.Z", "ViewLayer.Vector.W", "ViewLayer.Vector.X", "ViewLayer.Vector.Y", "ViewLayer.Vector.Z"},
       false, {}},
      {"names end on a '.' boundary", kBlender, {"Combined.B", "R", "Vector.X"}, kImage, Convention::kAuto,
       {"ViewLayer.Combined.B", "ViewLayer.Combined.R", "ViewLayer.Vector.X"}, true, {}},
      {"names chosen in a plain read", kBlender, {"Vector.X"}, kVelocity, Convention::kNone, {"ViewLayer.Vector.X"},
       false, {}},
      {"a partial component is no match", kBlender, {"ombined.R"}, kImage, Convention::kAuto, {}, false,
       {"f.exr: no channel 'ombined.R'; the file has ViewLayer.Combined.A"}},
      {"a name of several channels", kBlender, {"Z"}, kImage, Convention::kAuto, {}, false,
       {"f.exr: channel name 'Z' is ambiguous: it matches ViewLayer.Depth.Z, ViewLayer.Vector.Z"}},
      {"two view layers", {"A.Combined.B", "A.Combined.G", "A.Combined.R", "A.Vector.X", "A.Vector.Y", "B.Combined.B",
                           "B.Combined.G", "B.Combined.R", "B.Vector.X", "B.Vector.Y"},
       {}, kImage, Convention::kAuto, {}, false, {"'Combined.R' is ambiguous: it matches A.Combined.R, B.Combined.R"}},
      {"layers share R, G, B: the first layer's first, then every other", kLayers, {}, kImage, Convention::kAuto,
       {"diffuse.R", "diffuse.G", "diffuse.B", "specular.B", "specular.G", "specular.R"}, false, {}},
      {"a bare name that several layers have", kLayers, {"R"}, kImage, Convention::kAuto, {}, false,
       {"'R' is ambiguous: it matches diffuse.R, specular.R"}},
      {"an exact name before a layer's", {"B", "G", "R", "beauty.R"}, {}, kImage, Convention::kAuto,
       {"R", "G", "B", "beauty.R"}, false, {}},
      {"a two-channel velocity, x then y", {"G", "R"}, {}, kVelocity, Convention::kAuto, {"R", "G"}, false, {}},
      {"a two-channel velocity of other names", {"c0", "c1"}, {}, kVelocity, Convention::kAuto, {"c0", "c1"}, false, {}},
      {"a layer named for motion", {"B", "G", "R", "motion.X", "motion.Y", "motion.Z"}, {}, kVelocity,
       Convention::kAuto, {"motion.X", "motion.Y"}, false, {}},
      {"a velocity layer of u, v", {"A", "B", "G", "R", "beauty.velocity.u", "beauty.velocity.v"}, {}, kVelocity,
       Convention::kAuto, {"beauty.velocity.u", "beauty.velocity.v"}, false, {}},
      {"never the colour as motion", {"B", "G", "R"}, {}, kVelocity, Convention::kAuto, {}, false,
       {"f.exr: no velocity channels named, and the file has neither exactly 2 channels nor a layer named for motion",
        "it has B, G, R: name the two with --velocity-channels X,Y (\"velocity_channels\" in a manifest)"}},
      {"a Blender render without its Vector pass", {"ViewLayer.Combined.B", "ViewLayer.Combined.G",
                                                     "ViewLayer.Combined.R", "ViewLayer.Depth.Z"},
       {}, kVelocity, Convention::kBlender, {}, false, {"it has ViewLayer.Combined.B, ViewLayer.Combined.G"}},
      {"two motion layers", {"R", "back_motion.x", "back_motion.y", "fwd_motion.x", "fwd_motion.y"}, {}, kVelocity,
       Convention::kAuto, {}, false, {"several layers are named for motion (back_motion, fwd_motion)"}},
      {"convention blender, Blender's passes under other layer names", {"shot.Combined.B", "shot.Combined.G",
                                                                         "shot.Combined.R", "shot.Vector.X",
                                                                         "shot.Vector.Y"},
       {}, kImage, Convention::kBlender, {"shot.Combined.R", "shot.Combined.G", "shot.Combined.B"}, true, {}},
      {"convention blender on a plain image: the default", {"A", "B", "G", "R"}, {}, kImage, Convention::kBlender,
       {"R", "G", "B", "A"}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      const ChannelChoice choice = ChooseChannels(c.file, c.names, c.use, c.convention, "f.exr");
      EXPECT_TRUE(c.error.empty()) << "chosen, not refused";
      EXPECT_EQ(choice.channels, c.expected);
      EXPECT_EQ(choice.blender, c.blender);
    } catch (const ExrArgumentError& e) {
      // The next loop checks nothing when the list is empty, so this line is what fails a case
      // that should have been chosen but was refused.
      EXPECT_FALSE(c.error.empty()) << e.what();
      for (const std::string& part : c.error) EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
    }
  }
  EXPECT_TRUE(IsBlenderRender(kBlender));
  EXPECT_FALSE(IsBlenderRender(kLayers));
  // Combined colours alone are not enough: this list has Blender's colour names but no other pass,
  // and must not be recognised.
  EXPECT_FALSE(IsBlenderRender({"ViewLayer.Combined.B", "ViewLayer.Combined.G", "ViewLayer.Combined.R"}));
}

// A velocity read by Blender's convention is scaled by [-1, 1] unless a scale is given, in any
// format; other velocities keep 1, 1.
TEST(Channels, BlenderVelocityScaleUnlessOneIsGiven) {
  testing::TempDir dir("channels_scale");
  const std::string npy = dir / "v.npy";
  // Shape 1, 2, 2, 2 puts the x plane first, 1 to 4, then the y plane, 5 to 8, so a scale applied
  // to the wrong component shows in the values.
  WriteNpy(npy, testing::MakeArray({1, 2, 2, 2}, std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));
  // One object is changed step by step, so each check builds on the settings before it. A .npy
  // file carries no channel names, so Blender's scale can come only from the convention set here.
  InputChannels channels;
  EXPECT_EQ(TensorFile(npy, "velocity", channels).velocity_scale(), (std::array<float, 2>{1, 1}));
  channels.convention = Convention::kBlender;
  TensorFile blender(npy, "velocity", channels);
  EXPECT_EQ(blender.velocity_scale(), kBlenderVelocityScale);
  // The sign flips on the x plane only, 1 to 4 becoming -1 to -4, which shows that ReadValues
  // applies the scale and that velocity_scale does not merely report it.
  EXPECT_EQ(blender.ReadValues(), (std::vector<float>{-1, -2, -3, -4, 5, 6, 7, 8}));
  // The convention is still kBlender, so getting 2, 2 back shows that a given scale replaces
  // Blender's; multiplying the two would give -2, 2.
  channels.velocity_scale = std::array<float, 2>{2, 2};
  EXPECT_EQ(TensorFile(npy, "velocity", channels).velocity_scale(), (std::array<float, 2>{2, 2}));
}

}  // namespace
}  // namespace qvx::taau::host
