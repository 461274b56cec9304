// The console's space commands driven through the dispatcher against the registry's space manager
// over a real etcd, with fake chunk and file-system managers: creation, listing, properties and
// their changes, server listings, membership changes, capacity, status and pool additions, each
// answering exactly once with the texts operators and their scripts read.
#include "kv/tessaron/cmd/space_command_dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/integration/master_fakes_testutil.h"
#include "kv/tessaron/integration/space_mgr_testutil.h"
#include "kv/tessaron/master_db.h"
#include "kv/tessaron/space/space_mgr.h"
#include "kv/tessaron/tessaron.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

using cmd::CommandArgs;
using cmd::SpaceCommandDispatch;
using testutil::Outcome;
using testutil::PutFailingClient;
using testutil::SpaceMgrFixture;

// Looks up each command's handler in the dispatcher and turns the answer it gives through a
// callback into a Reply that the test can wait for and compare. Most tests are tables of cases run
// in order against one fixture, so a row may build on what the rows before it changed, and a table
// of refusals is often followed by a check that nothing was written. Spaces are set up either
// through the commands themselves or by storing records directly, after which the manager has to
// load them before a command can see them.
struct Reply {
  int code = 0;
  std::string text;
};

// A command, its arguments and the answer it must give.
struct Case {
  std::string command;
  CommandArgs args;
  int code;
  std::string text;
};

// The registry, the etcd helpers and the fake managers come from the base fixture. Ids are handed
// out from 1 on in each test, so tests that create spaces name them by fixed ids.
class SpaceCommandsTest : public SpaceMgrFixture {
 protected:
  // Runs the command as the console does and waits for its one answer.
  Reply Run(const std::string& command, const CommandArgs& args = {}) {
    // The callback holds copies of both objects instead of references to this frame, so a late
    // answer that arrives after Run has returned still touches live memory.
    Outcome<Reply> outcome;
    auto calls = std::make_shared<std::atomic<int>>(0);
    // The count goes up before the outcome is set. Set first, the waiting thread could wake and
    // read 0 answers although one had been given.
    dispatch_.get_handler(command)(args, [outcome, calls](int code, const std::string& text) {
      calls->fetch_add(1);
      outcome.Set(Reply{code, text});
    });
    Reply reply = outcome.Get();
    // A second answer comes (if ever) on the same queue as the first: one more change on that
    // queue has run behind it by the time this one answers.
    EXPECT_EQ(calls->load(), 1) << command;
    return reply;
  }

  // Rows run strictly in order and keep their effects, so reordering them can change later
  // answers. The checks are non-fatal: a row that fails does not stop the following ones, and the
  // trace tells which it was, for example "space set --space-id=1 --topo-limit=4".
  void Expect(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      std::string trace = c.command;
      for (const auto& [name, value] : c.args) trace += " --" + name + "=" + value;
      SCOPED_TRACE(trace);
      const Reply reply = Run(c.command, c.args);
      EXPECT_EQ(reply.code, c.code);
      EXPECT_EQ(reply.text, c.text);
    }
  }

  // An ASSERT here leaves just this helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to
  // stop the test as well. The file system "fs1" has to be named, because a creation without a
  // known one is refused with -13266.
  void Create(const std::string& name) {
    const Reply reply = Run("space create " + name, {{"meta-fs", "fs1"}});
    ASSERT_EQ(reply.code, 0) << reply.text;
  }

  // Reads the configuration the space manager holds. If the lookup fails the test is marked
  // failed, but the caller still gets a config object, so comparisons after that add further
  // failures.
  SpaceConfig Config(SpaceID space) {
    SpaceConfig config;
    EXPECT_TRUE(spaces()->GetSpaceConfig(space, &config).Ok());
    return config;
  }

  SpaceCommandDispatch dispatch_;
};

// These go with the codes -13259, -13242 and -13245, and are compared whole. The codes are not
// tied to one text: -13242 also comes with "space '9' not found", and -13245 with messages about
// pools and worker slots.
const std::string kInvalidId = "invalid space id";
const std::string kNotFound = "space not found";
const std::string kBadConfig = "invalid space config";

// ---- creation, listing, properties ----

TEST_F(SpaceCommandsTest, CreateAnswersTheIdOrWhyNot) {
  // The refusals between the first and the second success use up no id: "pool1" gets 1 and "my"
  // gets 2. Names are compared without regard to case, so "POOL1" collides with "pool1". The
  // space-name option replaces the name in the command, which is why "ignored" ends up as "pool3".
  Expect({
      {"space ls", {{"format", "json"}}, 0, "[]"},
      {"space create", {{"meta-fs", "fs1"}}, -13240, "invalid space name"},
      {"space create pool1", {{"meta-fs", "fs1"}}, 0, "1\n"},
      {"space create pool1", {{"meta-fs", "fs1"}}, -13241, "space alreay exists"},
      {"space create POOL1", {{"meta-fs", "fs1"}}, -13241, "space alreay exists"},
      {"space create other", {{"meta-fs", "nofs"}}, -13266, "fs not exists or abnormal, please check"},
      {"space create other", {}, -13266, "fs not exists or abnormal, please check"},
      {"space create my", {{"meta-fs", "fs1"}, {"format", "json"}}, 0, "{\"space_id\":2}"},
      {"space create ignored", {{"meta-fs", "fs1"}, {"space-name", "pool3"}, {"topo-limit", "0"}}, 0, "3\n"},
  });
  // Pairs sort by their first member, so this puts the listing in id order and makes the
  // comparison independent of the manager's own order.
  std::vector<std::pair<uint32_t, std::string>> listed = spaces()->ListSpace();
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::pair<uint32_t, std::string>>{{1, "pool1"}, {2, "my"}, {3, "pool3"}}));
  // The manager gives a limit below 1 its default and the metadata pool of the named file system.
  EXPECT_EQ(Config(3).topo_limit, 3);
  EXPECT_EQ(Config(3).meta_pool_id, 11);
}

// A creation offers every option to the attribute writer and creates the space whatever the writer
// made of it: options that name no attribute are passed over, a value that does not convert keeps what
// the conversion left, and the manager gives a limit below 1 its default.
TEST_F(SpaceCommandsTest, CreateTakesWhatTheAttributeWriterMakesOfEachOption) {
  // The last three fields are what the created space must hold, whatever the options said.
  struct CreateCase {
    std::string command;
    CommandArgs args;
    std::string name;
    int32_t topo_limit;
    int32_t ss_worker_slot;
  };
  // Leading digits count: "12abc" gives 12, "30x" gives 30 and " 6" gives 6. 2147483648, one above
  // the int32 maximum, ends at 2147483647, while "abc", "0" and "-4" end at the default 3. Options
  // work with hyphens or underscores; when both spellings of the name are given, space_name wins
  // over space-name, the reverse of how the id lookups below choose.
  const std::vector<CreateCase> cases = {
      {"space create c1", {{"colour", "red"}}, "c1", 3, 24},
      {"space create c2", {{"detail", ""}}, "c2", 3, 24},
      {"space create c3", {{"topo-limit", "abc"}}, "c3", 3, 24},
      {"space create c4", {{"topo-limit", "0"}}, "c4", 3, 24},
      {"space create c5", {{"topo-limit", "12abc"}}, "c5", 12, 24},
      {"space create c6", {{"topo-limit", "-4"}}, "c6", 3, 24},
      {"space create c7", {{"topo_limit", "+5"}}, "c7", 5, 24},
      {"space create c8", {{"topo-limit", " 6"}}, "c8", 6, 24},
      {"space create c9", {{"topo-limit", "2147483648"}}, "c9", 2147483647, 24},
      {"space create c10", {{"ss-worker-slot", "30x"}, {"ss_slot_limit", ""}}, "c10", 3, 30},
      {"space create pool1", {{"space-name", "pool2"}}, "pool2", 3, 24},
      {"space create", {{"space-name", "my-space"}}, "my-space", 3, 24},
      {"space create a", {{"space-name", "b"}, {"space_name", "c"}}, "c", 3, 24},
  };
  for (const CreateCase& c : cases) {
    std::string trace = c.command;
    for (const auto& [name, value] : c.args) trace += " --" + name + "=" + value;
    SCOPED_TRACE(trace);
    CommandArgs args = c.args;
    // Added to a copy after the trace was built, so the file system every row needs neither
    // clutters the table nor shows up in the trace.
    args["meta-fs"] = "fs1";
    const Reply reply = Run(c.command, args);
    // These two are fatal because std::stoul below throws on text without a number. With an answer
    // such as "7\n" it stops at the newline and returns 7.
    ASSERT_EQ(reply.code, 0) << reply.text;
    ASSERT_FALSE(reply.text.empty());
    EXPECT_EQ(reply.text.back(), '\n');
    const SpaceID id = static_cast<SpaceID>(std::stoul(reply.text));
    const SpaceConfig config = Config(id);
    EXPECT_EQ(config.space_name, c.name);
    EXPECT_EQ(config.topo_limit, c.topo_limit);
    EXPECT_EQ(config.ss_worker_slot, c.ss_worker_slot);
    // The same for each row, even for c10, which passes an empty ss_slot_limit: that value must
    // not replace the default.
    EXPECT_EQ(config.ss_slot_limit, 48);
    EXPECT_EQ(config.meta_pool_id, 11);
  }
}

// The listing comes in the space manager's order, which is not the order of the ids.
TEST_F(SpaceCommandsTest, ListingsInEveryForm) {
  ASSERT_NO_FATAL_FAILURE(Create("pool1"));
  // The format is matched without regard to case, and one that is not JSON, here "plain", gives
  // comma-separated rows. The last row also pins that "space lsx" is answered as a listing.
  Expect({
      {"space ls", {{"format", "json"}}, 0, "[{\"space-name\":\"pool1\",\"space-id\":1}]"},
      {"space list", {{"format", "JSON"}}, 0, "[{\"space-name\":\"pool1\",\"space-id\":1}]"},
      {"space lsx", {{"format", "plain"}}, 0, "\"pool1\", 1\n"},
  });
  // The presence of the detail option decides, not its value: "no" still gives the detailed form,
  // whose keys are written with underscores where the short form uses hyphens.
  const Reply detail = Run("space ls", {{"detail", "no"}, {"format", "json"}});
  ASSERT_EQ(detail.code, 0);
  // Finding the text at position 0 makes this a prefix check. It stops before the creation time,
  // which differs from run to run, and the next check picks up the fields behind it.
  EXPECT_EQ(detail.text.find("[{\"space_name\":\"pool1\",\"space_id\":1,\"create_time\":"), 0u) << detail.text;
  EXPECT_NE(detail.text.find("\"meta_fs\":\"fs1\",\"meta_pool\":11,\"data_pools\":[]}]"), std::string::npos);

  ASSERT_NO_FATAL_FAILURE(Create("pool2"));
  const Reply both = Run("space ls", {{"format", "json"}});
  // Each entry is looked for separately because the order of two spaces in the listing is not
  // fixed.
  for (const std::string entry : {"{\"space-name\":\"pool1\",\"space-id\":1}", "{\"space-name\":\"pool2\",\"space-id\":2}"}) {
    EXPECT_NE(both.text.find(entry), std::string::npos) << both.text;
  }
  const Reply table = Run("space ls");
  ASSERT_EQ(table.code, 0);
  for (const std::string title : {"SPACE NAME", "SPACE ID", "pool1", "pool2"}) {
    EXPECT_NE(table.text.find(title), std::string::npos) << table.text;
  }
}

TEST_F(SpaceCommandsTest, InfoFindsTheSpaceByIdOrName) {
  ASSERT_NO_FATAL_FAILURE(Create("pool1"));
  ASSERT_NO_FATAL_FAILURE(Create("pool2"));
  // 4294967296 is 2 to the 32nd and would become 0 if cut to 32 bits, so it must be refused as an
  // invalid id, not looked up. An unknown name or an unused id is a different answer from having
  // neither: -13242 against -13259.
  Expect({
      {"space info", {}, -13259, kInvalidId},
      {"space info", {{"space-id", "0"}}, -13259, kInvalidId},
      {"space info", {{"space-id", "abc"}}, -13259, kInvalidId},
      {"space info", {{"space-id", ""}}, -13259, kInvalidId},
      {"space info", {{"space-id", "4294967296"}}, -13259, kInvalidId},
      {"space info", {{"space_id", "-1"}}, -13259, kInvalidId},
      {"space info nosuch", {}, -13242, kNotFound},
      {"space info", {{"space-id", "9"}}, -13242, kNotFound},
  });
  struct Lookup {
    std::string command;
    CommandArgs args;
    SpaceID id;
  };
  // An id option beats the name in the command, and space-id beats space_id when both are given:
  // the second row finds space 2 although it names pool1, the third finds space 1.
  for (const Lookup& c : std::vector<Lookup>{{"space info Pool1", {}, 1},
                                             {"space info pool1", {{"space-id", "2"}}, 2},
                                             {"space info", {{"space_id", "2"}, {"space-id", "1"}}, 1}}) {
    SCOPED_TRACE(c.command);
    const Reply table = Run(c.command, c.args);
    ASSERT_EQ(table.code, 0);
    EXPECT_NE(table.text.find("| space_name "), std::string::npos) << table.text;
    CommandArgs args = c.args;
    args["format"] = "json";
    // Works because the spaces were created in order, so the name of the space with id n is "pool"
    // followed by n.
    const std::string id = std::to_string(c.id);
    const Reply json = Run(c.command, args);
    EXPECT_EQ(json.text.find("{\"space_name\":\"pool" + id + "\",\"space_id\":" + id + ","), 0u) << json.text;
  }
}

TEST_F(SpaceCommandsTest, SetChangesOneSpaceOrNothing) {
  ASSERT_NO_FATAL_FAILURE(Create("pool1"));
  const SpaceConfig before = Config(1);
  // A change needs the id; the name "pool1" alone is not accepted here, unlike in "space info".
  // Values are also read more strictly than at creation: "12abc" is refused instead of being taken
  // as 12. An option that names no attribute, such as format, does not count as a change, so a
  // request with nothing else is a bad config.
  Expect({
      {"space set", {{"topo-limit", "4"}}, -13259, kInvalidId},
      {"space set pool1", {{"topo-limit", "4"}}, -13259, kInvalidId},
      {"space set", {{"space-id", "0"}, {"topo-limit", "4"}}, -13259, kInvalidId},
      {"space set", {{"space-id", "1"}}, -13245, kBadConfig},
      {"space set", {{"space-id", "1"}, {"format", "json"}}, -13245, kBadConfig},
      {"space set", {{"space-id", "1"}, {"topo-limit", "abc"}}, -13245, kBadConfig},
      {"space set", {{"space-id", "1"}, {"detail", ""}}, -13245, kBadConfig},
      {"space set", {{"space-id", "1"}, {"ss_worker_slot", "99999999999"}}, -13245, kBadConfig},
      {"space set", {{"space-id", "1"}, {"topo-limit", "12abc"}}, -13245, kBadConfig},
      {"space set", {{"space-id", "99"}, {"topo-limit", "4"}}, -13242, kNotFound},
  });
  // Compares the whole configuration, version included, so even a refused request that merely
  // raised the version would fail here.
  EXPECT_EQ(Config(1), before);

  Expect({{"space set", {{"space-id", "1"}, {"topo-limit", "4"}, {"format", "json"}}, 0, ""}});
  const SpaceConfig after = Config(1);
  EXPECT_EQ(after.topo_limit, 4);
  // One successful change raises the version by one, from 1 at creation to the 2 that the info
  // text shows next.
  EXPECT_EQ(after.version, before.version + 1);
  const Reply info = Run("space info pool1", {{"format", "json"}});
  EXPECT_NE(info.text.find("\"version\":2,"), std::string::npos) << info.text;
  EXPECT_NE(info.text.find("\"topo_limit\":4,"), std::string::npos) << info.text;
}

// ---- server listings ----

TEST_F(SpaceCommandsTest, ServerListingsByAddressWithTheViewVersion) {
  ASSERT_NO_FATAL_FAILURE(StoreConfig(1, "pool1"));
  ASSERT_NO_FATAL_FAILURE(StoreConfig(2, "empty"));
  SlotViewData view = ViewOf(7, {{"10.0.0.2:9000", {3}}, {"10.0.0.1:9001", {2}}, {"10.0.0.1:9000", {1}}});
  view.servers[2].server.hostname = "";
  ASSERT_TRUE(db()->WriteSpaceSlotView(1, view).Ok());
  ASSERT_NO_FATAL_FAILURE(Put("/tarn/qz/space/gcs/1/10.0.0.5:9000", "in"));
  // The view and the gcserver key were written past the space manager, which answers the listings
  // from what it has loaded; without this step they would not appear.
  ASSERT_TRUE(Reload().Ok());

  const std::string rows =
      "[{\"space-id\":1,\"view-version\":7,\"hostname\":\"\",\"addr\":\"10.0.0.1:9000\"},"
      "{\"space-id\":1,\"view-version\":7,\"hostname\":\"host-10.0.0.1:9001\",\"addr\":\"10.0.0.1:9001\"},"
      "{\"space-id\":1,\"view-version\":7,\"hostname\":\"host-10.0.0.2:9000\",\"addr\":\"10.0.0.2:9000\"}]";
  // The id wins over the name, so "nosuch" with space_id 1 still lists space 1. The not-found text
  // depends on the way of asking: an id gives 'space "7" not found', a name the general text. A
  // space without servers is a success with an empty list, not an error.
  Expect({
      {"space server ls", {{"space-id", "1"}, {"format", "JSON"}}, 0, rows},
      {"space server list POOL1", {{"format", "json"}}, 0, rows},
      {"space server ls nosuch", {{"space_id", "1"}, {"format", "json"}}, 0, rows},
      {"space server ls", {{"space-id", "1"}, {"format", "csv"}}, 0,
       "1, 7, \"\", \"10.0.0.1:9000\"\n1, 7, \"host-10.0.0.1:9001\", \"10.0.0.1:9001\"\n"
       "1, 7, \"host-10.0.0.2:9000\", \"10.0.0.2:9000\"\n"},
      {"space server ls empty", {{"format", "json"}}, 0, "[]"},
      {"space server ls", {}, -13259, kInvalidId},
      {"space server ls", {{"space-id", "x"}}, -13259, kInvalidId},
      {"space server ls", {{"space-id", "7"}}, -13242, "space \"7\" not found"},
      {"space server ls nosuch", {}, -13242, kNotFound},
      {"space gcserver ls pool1", {{"format", "json"}}, 0,
       "[{\"space-id\":1,\"hostname\":\"\",\"addr\":\"10.0.0.5:9000\"}]"},
      {"space gcserver list", {{"space-id", "2"}, {"format", "json"}}, 0, "[]"},
      {"space gcserver ls", {{"space-id", "0"}}, -13259, kInvalidId},
      {"space gcserver ls", {{"space-id", "7"}}, -13242, "space \"7\" not found"},
  });
  const Reply table = Run("space server ls", {{"space-id", "1"}});
  ASSERT_EQ(table.code, 0);
  for (const std::string title : {"SPACE ID", "VIEW VERSION", "HOSTNAME", "ADDR", "10.0.0.2:9000"}) {
    EXPECT_NE(table.text.find(title), std::string::npos) << title << "\n" << table.text;
  }
}

// ---- membership ----

TEST_F(SpaceCommandsTest, ServerAdditionGivesEachServerItsSlots) {
  ASSERT_NO_FATAL_FAILURE(Create("pool1"));
  ASSERT_NO_FATAL_FAILURE(Create("pool2"));
  // Taken after both creations, so the comparison below covers what the refused additions might
  // have written and nothing else.
  const std::vector<std::string> keys_before = Keys();
  Expect({
      {"space server add", {{"servers", "127.0.0.1:9000"}}, -13259, kInvalidId},
      {"space server add", {{"space-id", "0"}, {"servers", "127.0.0.1:9000"}}, -13259, kInvalidId},
      {"space server add", {{"space-id", "x"}, {"servers", "127.0.0.1:9000"}}, -13259, kInvalidId},
      {"space server add", {{"space-id", "1"}}, -22, "no --servers=s1,s2 specified"},
      {"space server add", {{"space-id", "1"}, {"servers", "127.0.0.1,127.0.0.1:0;127.0.0.1:65535,x:1"}}, -22,
       "no --servers=s1,s2 specified"},
      {"space server add", {{"space-id", "1"}, {"servers", "127.0.0.1:9070"}}, -13203,
       "slotserver '127.0.0.1:9070' address is invalid."},
      {"space server add", {{"space-id", "1"}, {"servers", "127.0.0.1:9000,127.0.0.1:9060"}}, -13203,
       "slotserver '127.0.0.1:9060' address is invalid."},
      {"space server add", {{"space-id", "1"}, {"servers", "127.0.0.1:9001"}}, -13203,
       "slotserver '127.0.0.1:9001' address is invalid."},
      {"space server add", {{"space-id", "1"}, {"servers", "127.0.0.1:9000, 127.0.0.1:9000"}}, -13203,
       "server '127.0.0.1:9000' is listed twice."},
      {"space server add", {{"space-id", "9"}, {"servers", "127.0.0.1:9000"}}, -13242, "space '9' not found"},
  });
  EXPECT_EQ(Keys(), keys_before);

  Expect({{"space server add", {{"space-id", "1"}, {"servers", "127.0.0.1:9000"}}, 0, ""}});
  SlotViewData view = Stored(1);
  ASSERT_EQ(view.servers.size(), 1u);
  EXPECT_EQ(view.version, 1);
  // 24 distinct slots whose lowest and highest lie 23 apart leave no gap, so the two checks
  // together prove one continuous run.
  EXPECT_EQ(view.servers[0].slots.size(), 24u);
  EXPECT_EQ(*view.servers[0].slots.begin() + 23, *view.servers[0].slots.rbegin());

  // Separator runs count as one, unusable entries are dropped, and the next servers' runs follow.
  Expect({{"space server add", {{"space-id", "1"}, {"servers", ";127.0.0.2:9000,;127.0.0.1:0,, 127.0.0.3:9000"}},
           0, ""},
          {"space server add", {{"space_id", "2"}, {"servers", "127.0.0.3:9000"}}, -13249,
           "slotserver already exists in space"}});
  // Read again because the earlier value is a copy from before the second addition.
  view = Stored(1);
  ASSERT_EQ(view.servers.size(), 3u);
  // The version counts commands, not servers: this addition brought two servers and raised it by
  // one.
  EXPECT_EQ(view.version, 2);
  // Runs follow each other without gap or overlap. If the first server holds slots n to n+23, the
  // second starts at n+24 and the third at n+48.
  EXPECT_EQ(*view.servers[1].slots.begin(), *view.servers[0].slots.rbegin() + 1);
  EXPECT_EQ(*view.servers[2].slots.begin(), *view.servers[1].slots.rbegin() + 1);
  EXPECT_EQ(Stored(2).servers.size(), 0u);
}

TEST_F(SpaceCommandsTest, ServerAdditionRefusesASpaceWithoutWorkerSlotsBeforeWriting) {
  SpaceConfig config;
  config.space_id = 1;
  config.space_name = "pool1";
  config.create_init();
  // The record is stored directly and then reloaded, which puts the manager in front of a space
  // whose count of slots per server is 0.
  config.ss_worker_slot = 0;
  ASSERT_NO_FATAL_FAILURE(StoreConfig(config));
  ASSERT_TRUE(Reload().Ok());
  // Captured after the record was stored, so a view or slot key written before the refusal would
  // show up as a difference.
  const std::vector<std::string> keys_before = Keys();
  const Reply reply = Run("space server add", {{"space-id", "1"}, {"servers", "127.0.0.1:9000"}});
  EXPECT_EQ(reply.code, -13245);
  EXPECT_EQ(reply.text, "space '1' has ss_worker_slot 0, below 1: no slotserver can be added");
  EXPECT_EQ(Keys(), keys_before);
}

TEST_F(SpaceCommandsTest, ServerRemovalWantsConfirmation) {
  ASSERT_NO_FATAL_FAILURE(Create("pool1"));
  Expect({{"space server add", {{"space-id", "1"}, {"servers", "127.0.0.1:9000"}}, 0, ""},
          {"space gcserver add", {{"space-id", "1"}, {"servers", "127.0.0.1:9070"}}, 0, ""}});
  const std::string sure = "please make sure you really want to remove the server";
  const std::string gc_sure = "please make sure you really want to remove the gcserver";
  Expect({
      {"space server remove", {{"addr", "127.0.0.1:9000"}, {"are_you_sure", "yes"}, {"format", "json"}}, -1,
       "parameter: format is not exist"},
      {"space server remove", {{"addr", "127.0.0.1:9000"}, {"zz", ""}, {"are_you_sure", "yes"}}, -1,
       "parameter: zz is not exist"},
      {"space server remove", {{"addr", "127.0.0.1:9000"}}, -1, sure},
      {"space server remove", {{"addr", "127.0.0.1:9000"}, {"are_you_sure", "YES"}}, -1, sure},
      {"space server remove", {{"addr", "127.0.0.1:9001"}, {"are_you_sure", "yes"}}, -13250, "server not found"},
      {"space server remove", {{"are_you_sure", "yes"}}, -13250, "server not found"},
      {"space gc_server remove", {{"addr", "127.0.0.1:9070"}, {"are_you_sure", "no"}}, -1, gc_sure},
      {"space gc_server remove", {{"addr", "127.0.0.1:9000"}, {"are_you_sure", "yes"}}, -13250,
       "server not found"},
  });
  EXPECT_EQ(Stored(1).servers.size(), 1u);

  Expect({{"space server remove", {{"addr", "127.0.0.1:9000"}, {"are_you_sure", "yes"}}, 0, ""},
          {"space gc_server remove", {{"addr", "127.0.0.1:9070"}, {"are_you_sure", "yes"}}, 0, ""}});
  const SlotViewData view = Stored(1);
  EXPECT_TRUE(view.servers.empty());
  // The addition made version 1 and the removal version 2; the refused attempts in between did not
  // count.
  EXPECT_EQ(view.version, 2);
  EXPECT_EQ(Etcdctl("/tarn/qz/space/gcs/1/127.0.0.1:9070"), "");
}

TEST_F(SpaceCommandsTest, GcServerAdditionWritesOneKeyEachOrNone) {
  ASSERT_NO_FATAL_FAILURE(StoreConfig(1, "pool1"));
  ASSERT_NO_FATAL_FAILURE(StoreConfig(2, "pool2"));
  auto failing = std::make_shared<PutFailingClient>(client_);
  // The registry is set up again on top of the wrapping client so that the manager's writes pass
  // through it, and the stored spaces then have to be loaded anew.
  ASSERT_NO_FATAL_FAILURE(InitRegistry(failing));
  ASSERT_TRUE(spaces()->Load().Ok());
  const std::string first = "/tarn/qz/space/gcs/1/10.0.0.5:9000";
  const std::string second = "/tarn/qz/space/gcs/1/10.0.0.6:9000";

  // The second record fails: the first one goes again, and the space holds neither.
  failing->FailNextPut(second);
  Expect({{"space gcserver add", {{"space-id", "1"}, {"servers", "10.0.0.5:9000,10.0.0.6:9000"}}, -1,
           "write space '1' gcserver '10.0.0.6:9000' status: 'in' to DB failed."}});
  EXPECT_EQ(Etcdctl(first), "");
  EXPECT_EQ(Etcdctl(second), "");
  // The manager's own list is checked as well as etcd: a server left there after the undone write
  // would still be listed and would block the addition that follows.
  std::vector<ServerStatus> held;
  ASSERT_TRUE(spaces()->ListGcServer(1, &held).Ok());
  EXPECT_TRUE(held.empty());

  // The same put now succeeds, as the failure was set for one put. Unlike slotservers, a gcserver
  // address listed twice in one command is accepted. The last row shows that a gcserver held by
  // space 1 cannot join space 2.
  Expect({
      {"space gcserver add", {{"space-id", "1"}}, -22, "no --servers=s1,s2 specified"},
      {"space gcserver add", {{"servers", "10.0.0.5:9000"}}, -13259, kInvalidId},
      {"space gcserver add", {{"space-id", "9"}, {"servers", "10.0.0.5:9000"}}, -13242, "space '9' not found"},
      {"space gcserver add", {{"space-id", "1"}, {"servers", "10.0.0.5:9000;10.0.0.6:9000;10.0.0.5:9000"}}, 0, ""},
      {"space gcserver add", {{"space-id", "2"}, {"servers", "10.0.0.6:9000"}}, -13249,
       "gcserver already in space."},
  });
  EXPECT_EQ(Etcdctl(first), "in");
  EXPECT_EQ(Etcdctl(second), "in");
}

// ---- capacity ----

store::cc::PoolCapacityInfo PoolCap(uint32_t pool, uint64_t available, uint64_t total, uint32_t topology) {
  store::cc::PoolCapacityInfo info;
  info.pool_id = pool;
  info.available_capacity = available;
  info.total_capacity = total;
  info.topo_id = topology;
  return info;
}

TEST_F(SpaceCommandsTest, CapacityWithoutSpaces) {
  // With no space there is no query to wait for, yet the command must still answer: empty text, or
  // an empty array in JSON.
  Expect({{"space cap", {}, 0, ""}, {"space cap", {{"format", "json"}}, 0, "[]"}});
}

TEST_F(SpaceCommandsTest, CapacityOfEverySpaceJoinsAllAnswers) {
  ASSERT_NO_FATAL_FAILURE(StoreConfig(1, "alpha", {1, 2}));
  ASSERT_NO_FATAL_FAILURE(StoreConfig(2, "beta", {3}));
  ASSERT_NO_FATAL_FAILURE(StoreConfig(3, "bare"));
  ASSERT_TRUE(Reload().Ok());
  // Both pools lie on topology 7 and report the same 100 and 10. The space total must stay 100 and
  // 10 instead of growing to 200 and 20, while pool_usage still lists each pool.
  chunks_->capacities[1] = PoolCap(1, 10, 100, 7);
  chunks_->capacities[2] = PoolCap(2, 10, 100, 7);
  // A pool that cannot be queried does not fail the command. The code -1008 goes into the err
  // field of its own space, and the answer as a whole is still 0 with the other spaces complete.
  chunks_->failing_pools[3] = -1008;

  const std::string alpha =
      "{\"space-id\":1,\"space-name\":\"alpha\",\"err\":{},\"capacity\":100,\"available\":10,\"pool_usage\":["
      "{\"pool-id\":1,\"capacity\":100,\"available\":10},{\"pool-id\":2,\"capacity\":100,\"available\":10}]}";
  const std::string beta =
      "{\"space-id\":2,\"space-name\":\"beta\",\"err\":{\"code\":-1008,\"message\":\"ERPCTIMEDOUT\"},"
      "\"capacity\":0,\"available\":0,\"pool_usage\":[]}";
  const std::string bare =
      "{\"space-id\":3,\"space-name\":\"bare\",\"err\":{},\"capacity\":0,\"available\":0,\"pool_usage\":[]}";
  // Keyed by id, because the expected output is put together below in whatever order the manager
  // lists the spaces.
  const std::map<SpaceID, std::string> json = {{1, alpha}, {2, beta}, {3, bare}};
  const std::map<SpaceID, std::string> text = {
      {1, " Space: 1, alpha\n1, \"alpha\", 100, 10\n1, 100, 10\n2, 100, 10\n\n"},
      {2, " Space: 2, beta\n  err: {\"code\":-1008,\"message\":\"ERPCTIMEDOUT\"}\n\n"},
      {3, " Space: 3, bare\n3, \"bare\", 0, 0\n\n"}};
  // Every space, in the order the space manager lists them.
  std::string all_json;
  std::string all_text;
  for (const auto& [id, name] : spaces()->ListSpace()) {
    all_json += (all_json.empty() ? "[" : ",") + json.at(id);
    all_text += text.at(id);
  }
  // The name is echoed as typed: for "ALPHA" the expected text takes the new name and reuses the
  // rest of alpha's entry from its err field on. The format "jsonx" is not JSON and gives plain
  // text. With a name and both id spellings present, space-id decides, so space 3 is shown.
  Expect({
      {"space cap", {{"format", "Json"}}, 0, all_json + "]"},
      {"space cap", {{"format", "jsonx"}}, 0, all_text},
      {"space cap ALPHA", {{"format", "json"}}, 0,
       "[{\"space-id\":1,\"space-name\":\"ALPHA\"" + alpha.substr(alpha.find(",\"err\"")) + "]"},
      {"space cap nosuch", {}, -13242, kNotFound},
      {"space cap alpha", {{"space-id", "3"}, {"space_id", "1"}, {"format", "json"}}, 0, "[" + bare + "]"},
      {"space cap", {{"space-id", "9"}}, -13242, kNotFound},
      {"space cap", {{"space-id", "0"}}, -13259, kInvalidId},
      {"space cap", {{"space-id", "abc"}}, -13259, kInvalidId},
      {"space cap", {{"space-id", "4294967296"}}, -13259, kInvalidId},
  });
}

TEST_F(SpaceCommandsTest, CapacityAnswersOnlyOnceTheLastQueryHasAnswered) {
  ASSERT_NO_FATAL_FAILURE(StoreConfig(1, "alpha", {1}));
  ASSERT_NO_FATAL_FAILURE(StoreConfig(2, "beta", {2}));
  ASSERT_TRUE(Reload().Ok());
  chunks_->capacities[1] = PoolCap(1, 1, 2, 1);
  chunks_->capacities[2] = PoolCap(2, 3, 4, 2);
  // Set before the command runs, so the fake keeps the answers to both pool queries back instead
  // of giving them at once.
  chunks_->hold_answers = true;

  Outcome<Reply> outcome;
  auto calls = std::make_shared<std::atomic<int>>(0);
  // Called directly and not through Run, which would wait for an answer that cannot come until
  // this same thread releases the held ones.
  dispatch_.get_handler("space cap")({{"format", "json"}}, [outcome, calls](int code, const std::string& text) {
    calls->fetch_add(1);
    outcome.Set(Reply{code, text});
  });
  std::vector<std::function<void()>> held;
  {
    // The answers are moved out under the fake's lock and run after it is released. Holding is
    // switched off in the same step.
    std::lock_guard<std::mutex> lock(chunks_->mu);
    held.swap(chunks_->held_answers);
    chunks_->hold_answers = false;
  }
  // Fatal, because both entries are indexed below.
  ASSERT_EQ(held.size(), 2u);
  // The answers come back in the other order, each on a thread of its own.
  std::thread second(held[1]);
  // Joined before the check, so the first answer to come back has been fully handled; otherwise an
  // outcome not yet done could just mean that the thread had not run.
  second.join();
  EXPECT_FALSE(outcome.done());
  std::thread first(held[0]);
  first.join();
  const Reply reply = outcome.Get();
  EXPECT_EQ(calls->load(), 1);
  EXPECT_NE(reply.text.find("{\"space-id\":1,\"space-name\":\"alpha\",\"err\":{},\"capacity\":2,"), std::string::npos)
      << reply.text;
  EXPECT_NE(reply.text.find("{\"space-id\":2,\"space-name\":\"beta\",\"err\":{},\"capacity\":4,"), std::string::npos)
      << reply.text;
}

// ---- status and pools ----

TEST_F(SpaceCommandsTest, StatusOfOneOrEverySpace) {
  Expect({{"space status", {{"format", "json"}}, 0, "{\"status\":[]}"}, {"space status", {}, 0, ""}});
  ASSERT_NO_FATAL_FAILURE(Create("pool1"));
  ASSERT_NO_FATAL_FAILURE(Create("pool2"));
  Expect({{"space server add", {{"space-id", "1"}, {"servers", "127.0.0.1:9000"}}, 0, ""}});
  Expect({
      {"space status", {{"space-id", "9"}}, -13242, kNotFound},
      {"space status", {{"space-id", "0"}}, -13259, kInvalidId},
      {"space status", {{"space-id", "x"}}, -13259, kInvalidId},
      {"space status nosuch", {}, -13242, kNotFound},
  });
  const Reply all = Run("space status", {{"format", "json"}});
  ASSERT_EQ(all.code, 0);
  // Spaces may come in either order, so the start of the text is checked without a name and each
  // space's entry is searched for by itself.
  EXPECT_EQ(all.text.find("{\"status\":[{\"space_name\":"), 0u) << all.text;
  EXPECT_NE(all.text.find("{\"space_name\":\"pool1\",\"slot_view_version\":1,\"slotservers\":[{\"address\":"
                          "\"127.0.0.1:9000\",\"status\":\"in\",\"slot_num\":24,"),
            std::string::npos)
      << all.text;
  // A space that never had a slotserver reports view version 0 and empty lists, while one addition
  // brought pool1 to version 1.
  EXPECT_NE(all.text.find("{\"space_name\":\"pool2\",\"slot_view_version\":0,\"slotservers\":[],\"gcservers\":[]}"),
            std::string::npos)
      << all.text;
  const Reply one = Run("space status POOL2", {{"format", "json"}});
  // One space still comes inside the status array. The name is the stored "pool2", not the "POOL2"
  // that was typed, which differs from the capacity command.
  EXPECT_EQ(one.text.find("{\"status\":[{\"space_name\":\"pool2\""), 0u) << one.text;
  EXPECT_EQ(one.text.find("pool1"), std::string::npos) << one.text;
  const Reply text = Run("space status", {{"space-id", "1"}});
  ASSERT_EQ(text.code, 0);
  EXPECT_NE(text.text.find("127.0.0.1:9000"), std::string::npos) << text.text;
}

TEST_F(SpaceCommandsTest, PoolAdditionParsesPoolsAndAppliesTheTopologyLimit) {
  // Pools 1, 3 and 4 share topology 1 and pool 2 lies on topology 2, so pools 1 and 3 together
  // need a limit of 1, and adding pool 2 raises that to 2.
  chunks_->topology_of = {{1, 1}, {2, 2}, {3, 1}, {4, 1}};
  ASSERT_NO_FATAL_FAILURE(StoreConfig(1, "pool1", {}, 1));
  ASSERT_NO_FATAL_FAILURE(StoreConfig(2, "other", {4}));
  ASSERT_NO_FATAL_FAILURE(StoreConfig(3, "unlimited", {}, 0));
  ASSERT_TRUE(Reload().Ok());
  const std::string no_pools = "no --pools=p1,p2 specified)";
  // "1,,2;3" shows both separators and a skipped empty part: it yields pools 1, 2 and 3, which
  // span 2 topologies against a stored limit of 1, and the message names the limit that would do.
  // Pool 4 is refused because the space "other" holds it. Space 3 has a stored limit of 0, so an
  // addition there needs a usable allowance of its own.
  Expect({
      {"space pool add", {{"pools", "1"}}, -13259, kInvalidId},
      {"space pool add", {{"space-id", "0"}, {"pools", "1"}}, -13259, kInvalidId},
      {"space pool add", {{"space-id", "1"}}, -22, no_pools},
      {"space pool add", {{"space-id", "1"}, {"pools", ""}}, -22, no_pools},
      {"space pool add", {{"space-id", "1"}, {"pools", "a,b"}}, -22, no_pools},
      // Parts beyond int32 are skipped.
      {"space pool add", {{"space-id", "1"}, {"pools", "2147483648,-2147483649"}}, -22, no_pools},
      {"space pool add", {{"space-id", "1"}, {"pools", "4"}}, -13245, "pool: [4] already exists in other spaces"},
      {"space pool add", {{"space-id", "1"}, {"pools", "1,,2;3"}}, -13247,
       "Space pools are mapped to 2 topologies, while Space only allows manage 1 topologies. Use "
       "'--topo-limit=2' to relax this restriction."},
      {"space pool add", {{"space-id", "9"}, {"pools", "1"}}, -13242, kNotFound},
      // An allowance that is no number counts as none.
      {"space pool add", {{"space-id", "3"}, {"pools", "1"}, {"topo_limit", "x"}}, -13245, kBadConfig},
      {"space pool add", {{"space-id", "3"}, {"pools", "1"}, {"topo-limit", "99999999999"}}, -13245, kBadConfig},
  });
  // Partly acceptable requests leave nothing behind either: pool 1 of "1,,2;3" would have fitted
  // alone.
  EXPECT_TRUE(Config(1).data_pools.empty());

  // These rows build on each other. The second brings in pool 2 by allowing two topologies, and
  // the third names pools 3 and 1, which the space already has, and is answered as a success.
  Expect({
      {"space pool add", {{"space-id", "1"}, {"pools", "1, 2"}}, 0, ""},
      {"space pool add", {{"space-id", "1"}, {"pools", "2;3"}, {"topo-limit", "2"}}, 0, ""},
      {"space pool add", {{"space_id", "1"}, {"pools", "3,1"}}, 0, ""},
      // A stored limit below 1 is no obstacle when the addition allows enough.
      {"space pool add", {{"space-id", "3"}, {"pools", "5"}, {"topo_limit", "1"}}, 0, ""},
  });
  // Pools named more than once across the additions appear a single time.
  EXPECT_EQ(Config(1).data_pools, (std::vector<int32_t>{1, 2, 3}));
  // The allowance of 2 held for its own addition; it is not stored, so the space keeps its limit
  // of 1.
  EXPECT_EQ(Config(1).topo_limit, 1);
  EXPECT_EQ(Config(1).version, 3);
  EXPECT_EQ(Config(3).data_pools, (std::vector<int32_t>{5}));
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
