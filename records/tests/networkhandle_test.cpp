#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "records/networkhandle.h"
#include "records/replies.h"

using namespace CoreObjects;
using namespace Services::KCoS::Operator;

namespace {

TEST(ONetworkObjectHandle, NewHandlesNeverShareAnId) {
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::vector<std::uint64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kEach; ++i) ids[t].push_back(ONetworkObjectHandle().Getid());
    });
  for (auto& th : threads) th.join();
  std::set<std::uint64_t> all;
  for (const auto& list : ids) {
    for (std::size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1], list[i]);
    all.insert(list.begin(), list.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(ONetworkObjectHandle, AViewKeepsTheIdOfItsBag) {
  ONetworkObjectHandle original;
  original.SetBindString(u"LDAP://CN=PC1,DC=corp");
  const std::uint64_t id = original.Getid();
  ODataObject wire;
  wire.Deserialize(original.Serialize().Clone());
  const OUserObjectHandle view(wire);
  EXPECT_EQ(view.Getid(), id);
  EXPECT_TRUE(view.HasBindString());
  EXPECT_FALSE(ONetworkObjectHandle().HasBindString());
  ONetworkObjectHandle blank;
  blank.SetBindString(nullptr);
  EXPECT_EQ(blank.GetPropertyType("BindString"), DT_STRINGW);
  EXPECT_FALSE(blank.HasBindString());
}

TEST(OHandleReply, CarriesACopyOfTheHandle) {
  ONetworkObjectHandle handle;
  handle.SetType(ONetworkObjectHandle::kComputer);
  handle.SetName(u"PC1");
  const OHandleReply reply(handle);
  ASSERT_TRUE(reply.HasHandle());
  ONetworkObjectHandle back = reply.GetHandle();
  EXPECT_EQ(back.Getid(), handle.Getid());
  EXPECT_EQ(back.GetName().GetWString(), u"PC1");
  back.SetName(u"other");
  EXPECT_EQ(handle.GetName().GetWString(), u"PC1");
  EXPECT_FALSE(OHandleReply().HasHandle());
}

TEST(OValueReply, KeepsTheOStringLayout) {
  OValueReply reply(OString(u"\u4E00 10.0.0.1"));
  EXPECT_EQ(reply.GetPropertyType("val"), DT_OSTRINGW);
  EXPECT_EQ(reply.GetValue().GetWString(), u"\u4E00 10.0.0.1");
  reply.SetStringW("val", u"\u0100plain");  // a peer that wrote plain wide text
  EXPECT_EQ(reply.GetValue().GetWString(), u"\u0100plain");
  EXPECT_TRUE(OValueReply().GetValue().IsEmpty());
}

}  // namespace
