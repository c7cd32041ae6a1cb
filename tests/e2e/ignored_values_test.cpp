// A request may carry members the daemon does not read. However large, they
// must not be built into a tree: the daemon's peak memory stays a small
// multiple of the message, whether the message is read straight from its text
// (tag first) or buffered (tag last), and also when the member sits inside
// the command.

#include <gtest/gtest.h>

#include "tests/e2e/support/daemon_process.hpp"
#include "tests/e2e/support/ws_client.hpp"
#include "tests/support/sanitizers.hpp"

namespace orvo::e2e {
namespace {

using namespace std::chrono_literals;

// `[0,0,…]` filling `bytes` bytes.
std::string flat_array(std::size_t bytes) {
  std::string array;
  array.reserve(bytes);
  array += '[';
  while (array.size() + 2 < bytes) array += "0,";
  array += "0]";
  return array;
}

struct Shape {
  const char* name;
  // The request text around the ignored array.
  std::string (*text)(const std::string& id, const std::string& ignored);
};

const Shape kShapes[] = {
    {"tag_first",
     [](const std::string& id, const std::string& ignored) {
       return R"({"type":"request","requestId":")" + id + R"(","sessionId":")" + new_uuid() + R"(","runtimeId":")" +
              new_uuid() + R"(","ignored":)" + ignored + R"(,"command":{"type":"cancel"}})";
     }},
    {"tag_last",
     [](const std::string& id, const std::string& ignored) {
       return R"({"requestId":")" + id + R"(","ignored":)" + ignored + R"(,"sessionId":")" + new_uuid() +
              R"(","runtimeId":")" + new_uuid() + R"(","command":{"type":"cancel"},"type":"request"})";
     }},
    {"in_the_command_tag_last",
     [](const std::string& id, const std::string& ignored) {
       return R"({"requestId":")" + id + R"(","sessionId":")" + new_uuid() + R"(","runtimeId":")" + new_uuid() +
              R"(","command":{"ignored":)" + ignored + R"(,"type":"cancel"},"type":"request"})";
     }},
};

void PrintTo(const Shape& shape, std::ostream* os) { *os << shape.name; }

class IgnoredValues : public testing::TestWithParam<Shape> {};

TEST_P(IgnoredValues, A46MiBFlatArrayCostsASmallMultipleOfTheMessage) {
  TempHome home;
  DaemonProcess daemon(home);
  auto ready = daemon.wait_ready();
  ASSERT_TRUE(ready) << daemon.err().text();
  auto client = WsClient::connect(*ready);
  ASSERT_TRUE(client);
  ASSERT_EQ(client->hello().kind, Received::Kind::text);

  // The memory bound is checked only in the plain build; under the sanitizers
  // a smaller array takes the same paths (nothing between the handshake limit
  // and the message limit changes how a message is read) at a tenth of the time.
  const std::size_t ignored_bytes = test_support::kMemoryBoundsHold ? 46u << 20 : 4u << 20;
  const std::string id = new_uuid();
  const std::string message = GetParam().text(id, flat_array(ignored_bytes));
  ASSERT_TRUE(client->send_text(message));
  auto answer = client->read(60s);
  ASSERT_EQ(answer.kind, Received::Kind::text) << describe(answer) << "\n" << daemon.err().text();
  EXPECT_NE(answer.data.find(R"("requestId":")" + id + "\""), std::string::npos) << answer.data;
  EXPECT_EQ(daemon.err().text().find("ignored invalid message"), std::string::npos) << daemon.err().text();

  // The sanitizers' allocators keep freed memory in quarantine and add shadow
  // memory, so the bound holds only for the plain build.
  if constexpr (test_support::kMemoryBoundsHold) {
    std::size_t peak = peak_resident_bytes(daemon.pid());
    ASSERT_GT(peak, 0u);
    EXPECT_LT(peak, 8 * message.size()) << "peak " << (peak >> 20) << " MiB for a " << (message.size() >> 20)
                                        << " MiB message";
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, IgnoredValues, testing::ValuesIn(kShapes),
                         [](const testing::TestParamInfo<Shape>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace orvo::e2e
