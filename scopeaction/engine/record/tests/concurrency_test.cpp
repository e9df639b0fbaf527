// Node threads writing into one store at once: every node, entry, value and metadata line reads back;
// writers still going while the store completes.
#include <atomic>
#include <thread>

#include "scopeaction/engine/record/tests/record_fixture.h"

namespace {

using namespace nsScopeActionData;
using kes::testing::Member;
using kes::testing::RecordTest;
using kes::testing::S;

TEST_F(RecordTest, SixteenThreadsWriteFiveHundredNodesEach) {
  constexpr int kThreads = 16;
  constexpr int kNodes = 500;
  CKesSA_Database db;
  ASSERT_TRUE(db.initializeWrite(Folder(), "Busy", "", "", ST_COMPUTERS, KSAS_NORMAL, 1, 0).IsSuccess());
  const LONG computerClass = db.metadata_AddNode("Computer", 0);
  db.metadata_AddProperty(db.metadata_AddNode("Share", computerClass), Member(u"Path", SDT_TEXT, u"", u"p", true));
  std::atomic<bool> writing{true};
  // Handing out the document puts in whatever is held at that moment, child objects still open.
  std::thread handing([&] {
    while (writing) db.GetDataDocument();
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const SAO_MEMBER value = Member(u"Value", SDT_TEXT, u"Disk", u"v", true);
      // Each thread describes a class of its own; all of them one shared class.
      db.metadata_AddProperty(db.metadata_AddNode(QString("Thread%1").arg(t), computerClass), value);
      db.metadata_AddProperty(computerClass, value);
      for (int n = 0; n < kNodes; ++n) {
        const QString name = QString("T%1N%2").arg(t).arg(n);
        if (n % 2) {
          const LONG failed = db.log_AddErrorNode(ST_COMPUTERS, name, 0);
          db.log_RegisterError(failed, EDO_EXECUTE, u"Run", u"failed");
          db.CloseHandleLog(failed);
          continue;
        }
        const LONG object = db.data_AddNode("Computer", name, 0);
        const LONG share = db.data_AddNode("Share", "S", object);
        db.data_RegisterProperty(object, value);
        // Every other child object outlives its parent's handle.
        if (n % 4) db.CloseHandleReport(object);
        db.data_RegisterProperty(share, Member(u"Path", SDT_TEXT, u"", u"p", true));
        db.CloseHandleReport(share);
        if (n % 4 == 0) db.CloseHandleReport(object);
        db.log_RegisterGoodNode(ST_COMPUTERS, name, 0);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  writing = false;
  handing.join();
  ASSERT_TRUE(db.complete().IsSuccess());

  CKesSA_Database reader;
  ASSERT_TRUE(reader.initializeRead(Folder(), "Busy", nullptr).IsSuccess());
  DATA_SCOPE_OBJECTS nodes;
  EXPECT_EQ(reader.read_GoodNodes(nodes, GNQ_ALL), kThreads * kNodes / 2);
  std::set<std::string> names;
  for (const DATA_SCOPE_OBJECT& node : nodes) names.insert(S(node.sName));
  EXPECT_EQ(names.size(), nodes.size());
  EDO_NODE_ERRORS errors;
  reader.read_Errors(errors, 0);
  EXPECT_EQ(errors.size(), static_cast<std::size_t>(kThreads * kNodes / 2));
  reader.read_ScopeObjects(nodes, 0);
  ASSERT_EQ(nodes.size(), static_cast<std::size_t>(kThreads * kNodes / 2));
  OReportObjPropertyList props, values;
  reader.read_ObjectsProperties(nodes, props, values, nullptr);
  EXPECT_EQ(values.GetCount(), kThreads * kNodes / 2 * kThreads);  // the shared class holds one line per thread
  DATA_SCOPE_OBJECTS shares;
  ASSERT_TRUE(reader.read_ScopeObjectsChilds(u"Share", nodes, shares, nullptr));
  EXPECT_EQ(shares.size(), nodes.size());
  OReportObjPropertyList shareProps, paths;
  reader.read_ObjectsProperties(shares, shareProps, paths, nullptr);
  EXPECT_EQ(paths.GetCount(), kThreads * kNodes / 2);
  reader.CloseHandleReport(shares);
  reader.CloseHandleReport(nodes);
  const CoreObjects::ODataObjectList classes = reader.metadata_GetChildObjects(reader.metadata_GetRootObject());
  EXPECT_EQ(classes.GetCount(), kThreads + 1);
}

// Node threads naming their classes by one shared literal: the writers only read the caller's text,
// which a literal's must not be copied into behind its owner's back while other threads read it.
TEST_F(RecordTest, ThreadsSharingOneLiteralClassName) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 200;
  CKesSA_Database db;
  ASSERT_TRUE(db.initializeWrite(Folder(), "Shared", "", "", ST_COMPUTERS, KSAS_NORMAL, 1, 0).IsSuccess());
  const QString computer = QStringLiteral("Computer"), share = QStringLiteral("Share");
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      ++ready;
      while (ready < kThreads) std::this_thread::yield();
      for (int r = 0; r < kRounds; ++r) db.metadata_AddNode(share, db.metadata_AddNode(computer, 0));
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Still the literal's own characters: nothing was written into the callers' strings.
  EXPECT_FALSE(computer.data_ptr().isMutable());
  EXPECT_FALSE(share.data_ptr().isMutable());
  db.metadata_AddProperty(db.metadata_AddNode(share, db.metadata_AddNode(computer, 0)),
                          Member(u"Path", SDT_TEXT, u"", u"p", true));
  ASSERT_TRUE(db.complete().IsSuccess());

  CKesSA_Database reader;
  ASSERT_TRUE(reader.initializeRead(Folder(), "Shared", nullptr).IsSuccess());
  // One class, with the one child class under it.
  const CoreObjects::ODataObjectList classes = reader.metadata_GetChildObjects(reader.metadata_GetRootObject());
  ASSERT_EQ(classes.GetCount(), 1);
  QString name;
  BOOL hasChildren = 0;
  reader.metadata_GetObjectInfo(HMETADATAOBJ(classes.GetHead()), name, hasChildren);
  EXPECT_EQ(name, share);
}

// Failures noted while later error nodes of the same bind string keep taking the place of the one a note
// found: the node it found is let go only once the note is in, so every note reads back.
TEST_F(RecordTest, FailureNotesLandWhileTheirErrorNodeIsReplaced) {
  constexpr int kNoters = 4;
  constexpr int kNotes = 500;
  CKesSA_Database db;
  ASSERT_TRUE(db.initializeWrite(Folder(), "Replaced", "", "", ST_COMPUTERS, KSAS_NORMAL, 0, 0).IsSuccess());
  db.CloseHandleLog(db.log_AddErrorNode(ST_COMPUTERS, "PC01", 0));
  std::atomic<int> noting{kNoters};
  std::thread replacing([&] {
    while (noting > 0) db.CloseHandleLog(db.log_AddErrorNode(ST_COMPUTERS, "PC01", 0));
  });
  std::vector<std::thread> noters;
  for (int t = 0; t < kNoters; ++t) {
    noters.emplace_back([&] {
      for (int n = 0; n < kNotes; ++n) db.log_RegisterNodeFailure(ST_COMPUTERS, "PC01", "down");
      --noting;
    });
  }
  for (std::thread& thread : noters) thread.join();
  replacing.join();
  ASSERT_TRUE(db.complete().IsSuccess());

  CKesSA_Database reader;
  ASSERT_TRUE(reader.initializeReadLog(Folder(), "Replaced", nullptr).IsSuccess());
  EDO_NODE_ERRORS errors;
  reader.read_Errors(errors, 0);
  EXPECT_EQ(errors.size(), static_cast<std::size_t>(kNoters * kNotes));
}

// Node threads given up by their run go on writing while it completes the store: what comes after is
// dropped, and nothing they reach is freed under them.
TEST_F(RecordTest, WritersGoingOnWhileTheStoreCompletesWriteNothingAfterIt) {
  constexpr int kThreads = 6;
  CKesSA_Database db;
  ASSERT_TRUE(db.initializeWrite(Folder(), "Late", "", "", ST_COMPUTERS, KSAS_NORMAL, 0, 0).IsSuccess());
  const LONG computerClass = db.metadata_AddNode("Computer", 0);
  std::atomic<bool> completed{false}, stop{false};
  std::atomic<int> rounds{0}, writtenAfter{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const SAO_MEMBER value = Member(u"Value", SDT_TEXT, u"Disk", u"v", true);
      for (int n = 0; !stop; ++n) {
        const bool late = completed;
        const QString name = QString("T%1N%2").arg(t).arg(n);
        const LONG failed = db.log_AddErrorNode(ST_COMPUTERS, name, 0);
        db.log_RegisterError(failed, EDO_EXECUTE, u"Run", u"failed");
        db.CloseHandleLog(failed);
        const LONG object = db.data_AddNode("Computer", name, 0);
        const LONG share = db.data_AddNode("Share", "S", object);
        db.data_RegisterProperty(object, value);
        db.data_RegisterProperty(share, value);
        db.metadata_AddProperty(db.metadata_AddNode("Share", computerClass), value);
        db.CloseHandleReport(share);
        db.CloseHandleReport(object);
        db.log_RegisterGoodNode(ST_COMPUTERS, name, 0);
        if (late && (failed || object || share)) ++writtenAfter;
        ++rounds;
      }
    });
  }
  const auto waitForRounds = [&](int count) {
    for (int i = 0; i < 20000 && rounds < count; ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
  };
  waitForRounds(50 * kThreads);
  const retcode completion = db.complete();
  completed = true;
  const int atCompletion = rounds;
  waitForRounds(atCompletion + 20 * kThreads);
  stop = true;
  for (std::thread& thread : threads) thread.join();

  EXPECT_TRUE(completion.IsSuccess());
  EXPECT_EQ(writtenAfter.load(), 0);
  CKesSA_Database reader;
  ASSERT_TRUE(reader.initializeRead(Folder(), "Late", nullptr).IsSuccess());
  DATA_SCOPE_OBJECTS nodes;
  const int good = reader.read_GoodNodes(nodes, GNQ_ALL);
  EXPECT_GE(good, 50 * kThreads);
  EXPECT_LE(good, atCompletion + kThreads);
}

}  // namespace
