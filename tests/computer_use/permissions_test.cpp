// The permission probe against the fake helper, and the reader of its answer.

#include <gtest/gtest.h>

#include "computer_use/permissions.hpp"
#include "tests/computer_use/fake_app.hpp"

namespace orvo::computer_use {
namespace {

using test_app::FakeApp;

std::string outcome(const Result<protocol::ComputerPermissions>& result) {
  if (!result) return "error " + result.error().message();
  return std::string("screenRecording=") + (result->screen_recording ? "true" : "false") +
         " accessibility=" + (result->accessibility ? "true" : "false");
}

// The array form gives success, error and permissions by position and needs all three, so
// [false,"no"] is refused. In the object form success must be present and a boolean, null counts
// as absent for the other two, and an unknown key is skipped. A repeated success, a permissions
// object with one flag missing, or text after the value makes the answer invalid.
TEST(HelperResponseReader, AcceptsTheObjectAndTheArrayForm) {
  struct Case {
    std::string text;
    std::string expected;  // success/error/permissions, or "invalid"
  };
  const Case cases[] = {
      {R"({"success":true})", "true - -"},
      {R"( {"permissions":{"accessibility":true,"screenRecording":false},"success":true,"other":[1]} )",
       "true - false/true"},
      {R"({"success":false,"error":"denied","permissions":null})", "false denied -"},
      {R"({"success":false,"error":null})", "false - -"},
      {R"([true,null,{"screenRecording":true,"accessibility":true}])", "true - true/true"},
      {R"([false,"no"])", "invalid"},
      {R"({"success":true,"success":true})", "invalid"},
      {R"({"error":"x"})", "invalid"},
      {R"({"success":"yes"})", "invalid"},
      {R"({"success":true,"permissions":{"screenRecording":true}})", "invalid"},
      {R"({"success":true} x)", "invalid"},
      {"", "invalid"},
  };
  for (const auto& c : cases) {
    auto read = read_helper_response_json(c.text);
    // Stays "invalid" unless the read succeeds. A "-" marks an absent part: "true - false/true" is
    // success, no error, screen recording off and accessibility on.
    std::string got = "invalid";
    if (read) {
      got = std::string(read->success ? "true" : "false") + " " + read->error.value_or("-") + " " +
            (read->permissions ? std::string(read->permissions->screen_recording ? "true" : "false") + "/" +
                                     (read->permissions->accessibility ? "true" : "false")
                               : "-");
    }
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

TEST(PermissionProbe, EachOperationSendsItsArgumentAndRequest) {
  FakeApp app;
  EXPECT_EQ(outcome(probe_computer_permissions(false, app.env())), "screenRecording=true accessibility=false");
  EXPECT_EQ(outcome(probe_computer_permissions(true, app.env())), "screenRecording=true accessibility=false");
  // Runs are listed in call order: false asks for the status, true requests the permissions. The
  // argument is spelled request-permissions but the operation on stdin requestPermissions, so the
  // two cannot share one string.
  EXPECT_EQ(app.runs(), (std::vector<std::string>{
                            R"({"args": ["status"], "stdin": "{\"operation\":\"status\"}"})",
                            R"({"args": ["request-permissions"], "stdin": "{\"operation\":\"requestPermissions\"}"})",
                        }));
  // It ran from the installed copy.
  EXPECT_TRUE(fs::exists(app.installed_helper()));
}

TEST(PermissionProbe, AnswersBecomePermissionsOrErrors) {
  struct Case {
    std::string answer;
    std::string expected;
  };
  // The stdout value is itself JSON inside JSON, hence the doubled escaping. Success without
  // permissions reads as both denied. An empty error text is passed on as it is, and the general
  // message appears only when the error is absent. Exit code 1 outweighs a valid answer, and
  // stderr is trimmed, " word \n" giving "word".
  const Case cases[] = {
      {R"({"stdout":"{\"success\":true}"})", "screenRecording=false accessibility=false"},
      {R"({"stdout":"[true,null,{\"screenRecording\":false,\"accessibility\":true}]"})",
       "screenRecording=false accessibility=true"},
      {R"({"stdout":"{\"success\":false,\"error\":\"Screen recording was denied\"}"})",
       "error Screen recording was denied"},
      {R"({"stdout":"{\"success\":false,\"error\":\"\"}"})", "error "},
      {R"({"stdout":"{\"success\":false}"})", "error Could not check Computer Use permissions"},
      {R"({"stdout":"{\"success\":true}","stderr":" word \n","exit":1})", "error computer-use helper failed: word"},
      {R"({"stdout":"not json"})", "error computer-use helper returned invalid JSON"},
      {R"({"stdout":"{\"success\":true}{}"})", "error computer-use helper returned invalid JSON"},
  };
  for (const auto& c : cases) {
    FakeApp app;
    app.answer(c.answer);
    EXPECT_EQ(outcome(probe_computer_permissions(false, app.env())), c.expected) << c.answer;
  }
}

TEST(PermissionProbe, OutputIsLimitedTo24MiBBeforeTheExitCodeCounts) {
  FakeApp app;
  const std::string answer = R"("stdout":"{\"success\":true,\"permissions\":{\"screenRecording\":true,\"accessibility\":true}}")";
  app.answer("{" + answer + ",\"pad_to\":" + std::to_string(kHelperOutputLimit) + "}");
  EXPECT_EQ(outcome(probe_computer_permissions(false, app.env())), "screenRecording=true accessibility=true");
  // One byte past the limit is asked for together with exit code 3, so the size error has to win
  // over the exit code's.
  app.answer("{" + answer + ",\"pad_to\":" + std::to_string(kHelperOutputLimit + 1) + ",\"exit\":3}");
  EXPECT_EQ(outcome(probe_computer_permissions(false, app.env())), "error computer-use helper returned too much data");
}

TEST(PermissionProbe, AHelperThatCannotStartIsNamed) {
  FakeApp app;
  // The shipped helper loses its execute bits, yet the error names the installed path, because
  // that copy is the one started.
  fs::permissions(app.shipped_helper(), fs::perms(0644));
  auto probed = probe_computer_permissions(false, app.env());
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().message(), "failed to start " + app.installed_helper().string());
}

TEST(PermissionProbe, AMissingBundleIsTheInstallationsError) {
  FakeApp app;
  fs::remove_all(app.shipped);
  // The installation's message arrives without a prefix from the probe; the leading "error " is
  // added by outcome().
  EXPECT_EQ(outcome(probe_computer_permissions(true, app.env())),
            "error Computer Use helper is missing from this Orvo build");
}

}  // namespace
}  // namespace orvo::computer_use
