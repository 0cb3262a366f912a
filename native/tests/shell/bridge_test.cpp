/*
 * Sends commands through Bridge::invoke and checks who gets to run them and what reply comes back.
 * A name of the form "plugin:name|operation" is checked against the grants first and then looked
 * up among the registered plug-ins; another name goes to the command handler, provided the caller
 * is the local page. Replies carry JSON text, for errors as well. The fixture's plug-ins and
 * handler write to shared lists, so a test can also prove that a refused call ran nothing. The
 * last tests cover the helpers that judge URLs and extract origins.
 */
#include "velmora/shell/bridge.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using velmora::shell::Bridge;
using velmora::shell::Caller;
using velmora::shell::CommandReply;
using velmora::shell::Permissions;
using velmora::shell::Plugin;

// A Caller has to carry a window control; this one does nothing, as the tests look at routing and
// replies alone.
class NoWindow : public velmora::commands::WindowControl {
  public:
    void minimize() override {}
    void request_close() override {}
};

// A bridge with the launcher's grants, a "window" and an "opener" plug-in that record their calls, and a
// native handler that knows one command.
struct BridgeFixture : testing::Test {
    BridgeFixture() : bridge(Permissions::launcher_grants()) {
        for (const char* name : {"window", "opener"}) {
            // The lambdas capture this, so the fixture must stay at its address while the bridge
            // holds them. The captured name points to a string literal and stays valid.
            Plugin plugin{name, {}, [this, name] { exits.emplace_back(name); }};
            // Both plug-ins get the same three operations, more than the grants allow. That way a
            // refused "window|set_size" is down to the grants and not to a missing operation.
            for (const char* operation : {"start_dragging", "set_size", "open_url"}) {
                plugin.operations[operation] = [this, name, operation](
                                                   const nlohmann::json& args,
                                                   const velmora::shell::ReplyCallback& reply) {
                    calls.push_back(std::string(name) + "|" + operation + " " + args.dump());
                    reply(velmora::shell::resolved(nullptr));
                };
            }
            bridge.add_plugin(std::move(plugin));
        }
        bridge.set_command_handler([this](std::string_view name, const nlohmann::json&,
                                          velmora::commands::WindowControl&,
                                          const velmora::shell::ReplyCallback& reply) {
            if (name != "minimizar_launcher") {
                // False tells the bridge that the name is unknown, and the bridge then sends the
                // "not found" reply. Replying here as well would answer the call twice.
                return false;
            }
            calls.emplace_back(name);
            reply(velmora::shell::resolved(nullptr));
            return true;
        });
    }

    // Sends one call with the fixed arguments {"x":1} and returns its reply. The callback writes
    // to locals by reference, so the reply has to arrive before bridge.invoke returns; one that is
    // missing or repeated fails the count.
    CommandReply invoke(std::string_view command, std::string_view label = "main",
                        std::string_view origin = velmora::shell::kLocalOrigin) {
        std::optional<CommandReply> answer;
        int replies = 0;
        bridge.invoke(Caller{label, origin, window}, command, nlohmann::json{{"x", 1}}, [&](CommandReply r) {
            ++replies;
            answer = std::move(r);
        });
        EXPECT_EQ(replies, 1) << command;
        return answer.value_or(CommandReply{});
    }

    NoWindow window;
    Bridge bridge;
    std::vector<std::string> calls;
    std::vector<std::string> exits;
};

TEST_F(BridgeFixture, GrantedPluginCallsReachTheirOperation) {
    // "null" is the JSON text of the nullptr that the operation resolves with.
    EXPECT_EQ(invoke("plugin:window|start_dragging"), (CommandReply{true, "null"}));
    EXPECT_EQ(invoke("plugin:opener|open_url"), (CommandReply{true, "null"}));
    EXPECT_EQ(calls,
              (std::vector<std::string>{"window|start_dragging {\"x\":1}", "opener|open_url {\"x\":1}"}));
}

TEST_F(BridgeFixture, CallsOutsideTheGrantsAreRefusedBeforeAnyPluginRuns) {
    struct Case {
        const char* command;
        const char* label;
        std::string origin;
    };
    const std::string local(velmora::shell::kLocalOrigin);
    // The origin must match as a whole, so the local one with ".evil" appended is refused. An
    // unknown plug-in and names without an operation are also refused by the grants, not reported
    // as not found.
    const Case cases[] = {
        {"plugin:window|set_size", "main", local},                            // operation not granted
        {"plugin:window|start_dragging", "other", local},                     // another window
        {"plugin:window|start_dragging", "main", "https://velmora.example"},  // a remote page
        {"plugin:window|start_dragging", "main", local + ".evil"},
        {"plugin:nothing|start_dragging", "main", local},
        {"plugin:window", "main", local},
        {"plugin:", "main", local},
    };
    for (const Case& c : cases) {
        // dump() adds the JSON quotes, because the error travels as a JSON string.
        const std::string expected = "Command " + std::string(c.command) + " not allowed by ACL";
        EXPECT_EQ(invoke(c.command, c.label, c.origin),
                  (CommandReply{false, nlohmann::json(expected).dump()}))
            << c.command << " " << c.label << " " << c.origin;
    }
    EXPECT_TRUE(calls.empty());
}

TEST_F(BridgeFixture, GrantedButUnregisteredOperationsAreNotFound) {
    // Two ways to pass the grants and still find nothing: no "store" plug-in is registered, while
    // "window" is but lacks is_resizable.
    EXPECT_EQ(invoke("plugin:store|get"),
              (CommandReply{false, nlohmann::json("Command plugin:store|get not found").dump()}));
    EXPECT_EQ(invoke("plugin:window|is_resizable"),
              (CommandReply{false, nlohmann::json("Command plugin:window|is_resizable not found").dump()}));
}

TEST_F(BridgeFixture, NativeCommandsRouteByExactNameAndOnlyFromTheLocalPage) {
    EXPECT_EQ(invoke("minimizar_launcher"), (CommandReply{true, "null"}));
    // The capital letter gets this name past the origin check to the handler, which declines it.
    // The remote call below is refused before the handler, so calls ends up with a single entry.
    EXPECT_EQ(invoke("Minimizar_launcher"),
              (CommandReply{false, nlohmann::json("Command Minimizar_launcher not found").dump()}));
    EXPECT_EQ(invoke("minimizar_launcher", "main", "https://velmora.example"),
              (CommandReply{false, nlohmann::json("Command minimizar_launcher not allowed by ACL").dump()}));
    EXPECT_EQ(calls, (std::vector<std::string>{"minimizar_launcher"}));
}

TEST_F(BridgeFixture, ExitHooksRunOnceInRegistrationOrder) {
    bridge.run_exit_hooks();
    // The second run must add nothing to exits.
    bridge.run_exit_hooks();
    EXPECT_EQ(exits, (std::vector<std::string>{"window", "opener"}));
}

TEST(Bridge, WithoutACommandHandlerEveryNativeCommandIsNotFound) {
    Bridge bridge(Permissions::launcher_grants());
    NoWindow window;
    // Stays empty if the bridge does not reply, which would fail the comparison below.
    std::optional<CommandReply> answer;
    bridge.invoke(Caller{"main", velmora::shell::kLocalOrigin, window}, "fechar_launcher",
                  nlohmann::json::object(), [&](CommandReply r) { answer = std::move(r); });
    EXPECT_EQ(answer, (CommandReply{false, nlohmann::json("Command fechar_launcher not found").dump()}));
}

TEST(UrlOpener, OnlyWebMailAndPhoneAddressesAreOpenable) {
    // The scheme is matched without regard to case, and something has to follow it: "https:" and
    // "mailto:" alone fail, and so does "http:relative", which lacks the two slashes.
    const std::pair<const char*, bool> cases[] = {
        {"https://velmora.example/x?y=1", true},
        {"http://127.0.0.1:8080/", true},
        {"HTTPS://velmora.example", true},
        {"mailto:suporte@velmora.example", true},
        {"tel:+5511999999999", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"velmora://localhost/", false},
        {"https:", false},
        {"http:relative", false},
        {"", false},
        {"/relative/path", false},
        {"mailto:", false},
        {"smb://server/share", false},
    };
    for (const auto& [url, openable] : cases) {
        EXPECT_EQ(velmora::shell::is_openable_url(url), openable) << url;
    }
}

TEST(Origin, IsSchemeAndAuthorityInLowerCase) {
    // Path, query and fragment are dropped while a port stays. "about:blank" has no authority and
    // so gives an empty origin.
    const std::pair<const char*, const char*> cases[] = {
        {"velmora://localhost/", "velmora://localhost"},
        {"velmora://localhost", "velmora://localhost"},
        {"VELMORA://LocalHost/index.html?x#y", "velmora://localhost"},
        {"http://127.0.0.1:8080/api", "http://127.0.0.1:8080"},
        {"about:blank", ""},
        {"", ""},
    };
    for (const auto& [uri, origin] : cases) {
        EXPECT_EQ(velmora::shell::origin_of(uri), origin) << uri;
    }
}

}  // namespace
