// Test support for the Operator service's operations on one computer: PC01 and the powered-off PC02 open
// as handles, a user handle for PC01's "pat", the journal of a computer after a point, and the keys of the
// last request the dispatcher ran.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/machine/journal.h"
#include "services/operator/tests/operator_fixture.h"

namespace Services::KCoS::Operator::testing {

// A request key and the value type it is stored with.
struct KeyType {
  const char* key;
  std::uint8_t type;
};

class OperationsTest : public OperatorTest {
 protected:
  void SetUp() override {
    OperatorTest::SetUp();
    // PC02 answers at addresses of its own, so that a ping of it never reaches PC01.
    for (const char* store : {"network.json", "amt.json"}) {
      const std::filesystem::path path = root_ / "hosts" / "PC02" / "seed" / store;
      std::ifstream in(path);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      in.close();
      for (const auto& [from, to] : {std::pair<std::string, std::string>{"192.168.10.21", "192.168.10.31"},
                                     {"192.168.10.22", "192.168.10.32"},
                                     {"3C:4D:5E", "3C:4D:6E"},
                                     {"3C:4D:5F", "3C:4D:6F"}})
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at))
          text.replace(at, from.size(), to);
      std::ofstream(path) << text;
    }
    pc01_ = Open(u"PC01");
    pc02_ = Open(u"PC02");
    Fault(u"PC02");
  }

  std::int64_t JournalMark(const char16_t* computer) {
    std::int64_t seq = 0;
    EXPECT_EQ(Root(computer).journal().lastSeq(seq), 0u);
    return seq;
  }
  // The journal entries after the mark, the logons of registered accounts left out.
  std::vector<kes::machine::JournalEntry> JournalSince(const char16_t* computer, std::int64_t mark) {
    std::vector<kes::machine::JournalEntry> entries, out;
    EXPECT_EQ(Root(computer).journal().entries(mark, entries), 0u);
    for (kes::machine::JournalEntry& entry : entries)
      if (!(entry.facility == u"accounts" && entry.op == u"logon")) out.push_back(std::move(entry));
    return out;
  }

  // Every key of the last request of that name has its type; "_oh" is a nested handle except where the
  // operation names a host.
  void ExpectKeys(const std::string& name, const std::vector<KeyType>& keys) {
    ASSERT_GT(requests_.Count(name), 0u) << name << " never reached the dispatcher";
    const ODataObject params = requests_.Last(name);
    for (const KeyType& key : keys) EXPECT_EQ(params.GetPropertyType(key.key), key.type) << name << " " << key.key;
  }

  ONetworkObjectHandle pc01_;
  ONetworkObjectHandle pc02_;
};

inline std::string Utf8(const CoreObjects::OString& text) { return kes::text::toUtf8(text.GetWString()); }
inline std::string Utf8(const std::u16string& text) { return kes::text::toUtf8(text); }

}  // namespace Services::KCoS::Operator::testing
