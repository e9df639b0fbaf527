// Test support for the real scope-object classes: a fresh copy of the fixture network with the machines'
// clock held at 2013-01-10 12:00 UTC, the library start-up with the descriptors, KesBase's computer objects
// and the "scope objects" step, the console messages of the test, and members found by name on definition instances.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <memory>
#include <mutex>
#include <ostream>

#include "core/console.h"
#include "core/startup.h"
#include "outside/kesbase/objects/computer.h"
#include "outside/kesbase/objects/tests/objects_fixture.h"
#include "scopeaction/objects/baseobject.h"
#include "scopeaction/objects/classes.h"
#include "scopeaction/objects/objectdef.h"

// Readable texts in failure messages.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace kes::testing {

// The extended Active Directory member of that directory name on a run instance.
inline SAO_MEMBER ExtendedMember(SA_baseObject& object, const char* name) {
  SAO_MEMBER_LIST members;
  object.GetAttributeSetProperties(u"Extended AD Properties", &members);
  for (const SAO_MEMBER& member : members)
    if (member.GetValueData().section(u'|', 0, 0) == QString::fromUtf8(name)) return member;
  ADD_FAILURE() << "no extended member " << name;
  return {};
}

class ScopeObjectsTest : public ObjectsTest {
 protected:
  void SetUp() override {
    ObjectsTest::SetUp();
    startup_.Add(SAO_DescriptorsStep());
    startup_.Add(ComputerObjectsStep());
    startup_.Add(SAO_ScopeObjectsStep());
    startup_.Start();
    SetConsoleReceiver([this](UINT level, const std::string& text) {
      std::lock_guard guard(consoleLock_);
      console_ << QString::number(level) + u' ' + QString::fromStdString(text);
    });
  }
  void TearDown() override {
    SetConsoleReceiver({});
    startup_.Shutdown();
    ObjectsTest::TearDown();
  }

  QStringList Console() {
    std::lock_guard guard(consoleLock_);
    return console_;
  }
  void ClearConsole() {
    std::lock_guard guard(consoleLock_);
    console_.clear();
  }

  static const char16_t* W(const QString& text) { return reinterpret_cast<const char16_t*>(text.utf16()); }

  // The member of that name and kind declared by a definition instance of the class.
  static SAO_MEMBER Member(const char16_t* className, const QString& name, SAO_MEMBER_TYPE type = SMT_ATTRIBUTE) {
    const SAO_RUNTIME_CLASS* objectClass = SAO_GetObjectClass(className);
    EXPECT_NE(objectClass, nullptr) << QString::fromUtf16(className).toStdString();
    if (!objectClass) return {};
    std::unique_ptr<SAO_RuntimeObject> created = objectClass->CreateObject();
    auto* object = dynamic_cast<SA_baseObject*>(created.get());
    for (const SAO_MEMBER& member : object->m_Members)
      if (member.type == type && member.name == name) return member;
    ADD_FAILURE() << "no member " << name.toStdString();
    return {};
  }

  // A method member with its argument values set in order.
  static SAO_MEMBER Method(const char16_t* className, const QString& name, const QStringList& arguments) {
    SAO_MEMBER member = Member(className, name, SMT_METHOD);
    for (qsizetype i = 0; i < arguments.size(); ++i)
      member.SetArgValueAsString(static_cast<int>(i), W(arguments[i]));
    return member;
  }

  // A date as "@<seconds since 1970>", so that it reads the same in every time zone; "" for none.
  static QString DateText(const SAO_MEMBER& member) { return StampText(member.GetValueDateTime()); }
  static QString StampText(const KESTIMESTAMP& stamp) {
    return stamp.IsValid() ? QStringLiteral("@") + QString::number(stamp.GetTime64()) : QString();
  }
  static QString StampText(const char16_t* text) {
    KESTIMESTAMP stamp;
    stamp.SetString(text);
    return StampText(stamp);
  }
  static std::uint32_t Status(const SAO_MEMBER& member) {
    return static_cast<std::uint32_t>(member.GetObjectStatus().GetListRetcode().ToHRESULT());
  }

 private:
  LibraryStartup startup_;
  std::mutex consoleLock_;
  QStringList console_;
};

}  // namespace kes::testing
