/*
 * Tests a JSON-backed preference store that is handed out by file name, one shared object per name
 * in the process. Readers ask the store directly, while changes are collected in an editor and
 * take effect, in memory and on disk, at its commit. The tests check both sides: what the shared
 * object answers and what the file holds when it is read back with CoreUtils. Where a test plants
 * file content, it does so before it first asks for the store.
 */
#include "runtime/shared_preferences.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "runtime/core_utils.h"
#include "support/runtime/test_modules.h"

namespace {

using core::CoreUtils;
using core::SharedPreferences;
using orvane::test::TempWorkDir;

class SharedPreferencesTest : public ::testing::Test {
 protected:
  // Every test uses its own file name: the registry lives for the whole process.
  std::string uniqueName(const std::string& base) {
    return base + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".json";
  }
  TempWorkDir dir;
};

// Both pointers must be the same object, so that a commit through one holder is seen by the other
// without reading the file again.
TEST_F(SharedPreferencesTest, OneStorePerNameSharedByAllUsers) {
  const std::string name = uniqueName("server");
  SharedPreferences* a = SharedPreferences::getSharedPreferences(name);
  SharedPreferences* b = SharedPreferences::getSharedPreferences(name);
  ASSERT_EQ(a, b);
  auto editor = a->edit();
  editor->putString("deviceId", "d-1");
  EXPECT_FALSE(b->contains("deviceId")) << "nothing changes before commit";
  EXPECT_TRUE(editor->commit());
  EXPECT_EQ("d-1", b->getString("deviceId", "none"));
  Json::Value onDisk;
  ASSERT_TRUE(CoreUtils::jsonFromDisk(name, onDisk));
  EXPECT_EQ("d-1", onDisk["deviceId"].asString());
}

TEST_F(SharedPreferencesTest, EmptyValuesGiveTheDefault) {
  const std::string name = uniqueName("values");
  // The file is prepared with values an editor would not put there, such as empty containers and
  // null, to see how the typed getters treat them.
  Json::Value stored;
  stored["emptyText"] = "";
  stored["zero"] = 0;
  stored["no"] = false;
  stored["emptyObject"] = Json::Value(Json::objectValue);
  stored["emptyArray"] = Json::Value(Json::arrayValue);
  stored["null"] = Json::Value();
  // 2 to the power of 40 is 1099511627776, too large for 32 bits, so a getter that narrows the
  // number would be caught.
  stored["big"] = Json::Int64(1) << 40;
  ASSERT_TRUE(CoreUtils::jsonToDisk(name, stored));
  SharedPreferences* p = SharedPreferences::getSharedPreferences(name);
  // Empty text, zero and false are real values and win over the default. An empty object, an empty
  // array and null count as absent and give the default.
  EXPECT_EQ("", p->getString("emptyText", "def"));
  EXPECT_EQ(0, p->getInt("zero", 7));
  EXPECT_FALSE(p->getBool("no", true));
  EXPECT_EQ("def", p->getString("emptyObject", "def"));
  EXPECT_EQ(7, p->getInt("emptyArray", 7));
  EXPECT_TRUE(p->getBool("null", true));
  EXPECT_EQ("def", p->getString("absent", "def"));
  EXPECT_EQ(Json::Int64(1) << 40, p->getInt64("big", 0));
  EXPECT_FALSE(p->contains("emptyObject"));
  EXPECT_FALSE(p->contains("absent"));
  EXPECT_TRUE(p->contains("emptyText"));
  EXPECT_THROW(p->getInt("emptyText", 0), std::exception) << "a text is no number";
}

TEST_F(SharedPreferencesTest, EditorOrderRules) {
  const std::string name = uniqueName("editor");
  SharedPreferences* p = SharedPreferences::getSharedPreferences(name);
  auto seed = p->edit();
  seed->putString("keep", "x");
  ASSERT_TRUE(seed->commit());

  // Within one editor the last call for a name decides: put then remove leaves nothing, and remove
  // then put leaves the value.
  auto putThenRemove = p->edit();
  putThenRemove->putString("a", "1");
  putThenRemove->remove("a");
  putThenRemove->commit();
  EXPECT_FALSE(p->contains("a"));

  auto removeThenPut = p->edit();
  removeThenPut->remove("b");
  removeThenPut->putString("b", "2");
  removeThenPut->commit();
  EXPECT_EQ("2", p->getString("b", ""));

  // clear behaves differently: it drops what was stored before the edit and spares the editor's
  // own puts, wherever it stands among the calls. Both orders must therefore leave "flag" as the
  // single entry.
  for (bool clearFirst : {true, false}) {
    auto editor = p->edit();
    if (clearFirst) editor->clear();
    editor->putBool("flag", true);
    if (!clearFirst) editor->clear();
    editor->commit();
    EXPECT_TRUE(p->getBool("flag", false));
    EXPECT_FALSE(p->contains("keep"));
    EXPECT_FALSE(p->contains("b"));
  }
  Json::Value onDisk;
  ASSERT_TRUE(CoreUtils::jsonFromDisk(name, onDisk));
  EXPECT_EQ(1u, onDisk.size());
}

TEST_F(SharedPreferencesTest, TamperedFileStartsEmptyAndIsReplacedByCommit) {
  const std::string name = uniqueName("tampered");
  Json::Value stored;
  stored["secret"] = "old";
  ASSERT_TRUE(CoreUtils::jsonToDisk(name, stored));
  {
    // Opening for both reading and writing keeps the content, so one byte is changed in place and
    // the digest no longer matches. The inner scope closes the stream, which puts the change on
    // disk before the store loads the file.
    std::fstream f(name, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(3);
    f.put('#');
  }
  SharedPreferences* p = SharedPreferences::getSharedPreferences(name);
  EXPECT_FALSE(p->contains("secret"));
  auto editor = p->edit();
  editor->putInt("n", 3);
  ASSERT_TRUE(editor->commit());
  Json::Value onDisk;
  ASSERT_TRUE(CoreUtils::jsonFromDisk(name, onDisk));
  EXPECT_EQ(3, onDisk["n"].asInt());
  // A commit writes the whole store and does not merge with the file, so nothing of the rejected
  // content comes back.
  EXPECT_FALSE(onDisk.isMember("secret"));
  // A commit without changes rewrites the same content.
  ASSERT_TRUE(p->edit()->commit());
  Json::Value again;
  ASSERT_TRUE(CoreUtils::jsonFromDisk(name, again));
  EXPECT_EQ(onDisk, again);
}

// Each thread commits its own names, 4 * 25 = 100 in all. If two commits could overlap, one would
// write a state without the other's entry and the final count would be lower.
TEST_F(SharedPreferencesTest, ConcurrentWritersLoseNothing) {
  const std::string name = uniqueName("shared");
  constexpr int kThreads = 4;
  constexpr int kKeys = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The name can be
    // a reference, since the threads are joined before it goes out of scope.
    threads.emplace_back([&name, t] {
      SharedPreferences* p = SharedPreferences::getSharedPreferences(name);
      for (int k = 0; k < kKeys; ++k) {
        auto editor = p->edit();
        editor->putInt("t" + std::to_string(t) + "_" + std::to_string(k), k);
        editor->commit();
        // The result does not matter; the call makes reads run alongside the other threads'
        // commits.
        p->getInt("t0_0", -1);
      }
    });
  }
  for (auto& t : threads) t.join();
  Json::Value onDisk;
  ASSERT_TRUE(CoreUtils::jsonFromDisk(name, onDisk));
  EXPECT_EQ(static_cast<unsigned>(kThreads * kKeys), onDisk.size());
}

}  // namespace
