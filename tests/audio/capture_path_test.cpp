// Which library captures, for each combination of build, environment, restart and server.
#include "audio/capture_path.h"

#include <gtest/gtest.h>

#include <string>

namespace halvane {
namespace {

TEST(CapturePath, ChoiceForEachCase) {
  struct Case {
    const char* what;
    CapturePathFacts facts;
    bool trial;  // whether a trial record stream is needed to decide
    CapturePath path;
    const char* device;
    const char* line_has;
  };
  const Case cases[] = {
      {"normal start, server answers",
       {true, false, "", ""},
       true,
       CapturePath::PulseAudio,
       "pulse",
       "capturing through PulseAudio"},
      {"restart on pulse",
       {true, false, "pulse", ""},
       true,
       CapturePath::PulseAudio,
       "pulse",
       "(device \"pulse\")"},
      {"restart on default keeps its name",
       {true, false, "default", ""},
       true,
       CapturePath::PulseAudio,
       "default",
       "(device \"default\")"},
      {"server does not answer",
       {true, false, "", "Connection refused"},
       true,
       CapturePath::PortAudio,
       "",
       "could not open (Connection refused) - capturing through PortAudio"},
      {"restart on a card only PortAudio names",
       {true, false, "USB Audio: hw:1,0", "ignored"},
       false,
       CapturePath::PortAudio,
       "",
       "PortAudio from \"USB Audio: hw:1,0\""},
      {"operator asks for PortAudio",
       {true, true, "", ""},
       false,
       CapturePath::PortAudio,
       "",
       "HALVANE_CAPTURE=portaudio"},
      {"built without PulseAudio", {false, false, "", ""}, false, CapturePath::PortAudio, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(capture_path_needs_trial(c.facts), c.trial);
    const CapturePathChoice choice = choose_capture_path(c.facts);
    EXPECT_EQ(choice.path, c.path);
    EXPECT_EQ(choice.device, c.device);
    if (*c.line_has == '\0') {
      EXPECT_EQ(choice.line, "");
    } else {
      EXPECT_NE(choice.line.find(c.line_has), std::string::npos) << choice.line;
    }
  }
}

}  // namespace
}  // namespace halvane
