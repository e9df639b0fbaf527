// The previous generation's small formats the migrator reads: the first byte chooses a custom-control
// line, a package's "PackageInfo", a scope-action text whose schedule block is replaced, or a favourites
// document; the rest is the text. Each reader either refuses the text or gives what its rules promise.
#include <cstdint>
#include <functional>
#include <string_view>

#include "outside/kescmn/favoriteitem.h"
#include "tools/migrator/legacyformats.h"

using namespace LEGACY_OBJECTS;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
  switch (data[0] % 4) {
    case 0: {
      CUSTOMCONTROLS record;
      if (ParseCustomControlLine(text, record) &&
          (record.name.isEmpty() || record.path.isEmpty() || record.name.contains(QChar::ReplacementCharacter) ||
           record.path.contains(QChar::ReplacementCharacter)))
        __builtin_trap();
      const int type = CustomControlType(record.controlType);
      if (type < 0 || type > 3) __builtin_trap();
      break;
    }
    case 1: {
      PACKAGE_INFO info;
      if (ParsePackageInfo(text, info) && (info.path.isEmpty() || info.path == QStringLiteral(" "))) __builtin_trap();
      break;
    }
    case 2: {
      // The migrator clears the block ScheduleBlock finds, there and nowhere else.
      const QString block = ScheduleBlock(text);
      QString out;
      if (ReplaceScheduleBlock(text, out) == block.isEmpty()) __builtin_trap();
      if (block.isEmpty()) break;
      const qsizetype start = text.indexOf(QStringLiteral("<Schedule>"));
      if (!block.startsWith(QStringLiteral("<Schedule>")) || !block.endsWith(QStringLiteral("</Schedule>")) ||
          text.mid(start, block.size()) != block)
        __builtin_trap();
      if (out != text.left(start) + kEmptyScheduleBlock + text.mid(start + block.size())) __builtin_trap();
      break;
    }
    default: {
      CFavoriteItem root;
      if (!root.LoadFavoritesV7Text(text).IsSuccess()) {
        if (root.GetChildrenCount() != 0) __builtin_trap();
        break;
      }
      std::function<void(const CFavoriteItem&)> check = [&](const CFavoriteItem& item) {
        for (int i = 0; i < item.GetChildrenCount(); ++i) {
          const CFavoriteItem* child = item.GetChild(i);
          if (!child || (child->GetType() == CFavoriteItem::Computer && child->GetName().isEmpty())) __builtin_trap();
          check(*child);
        }
      };
      check(root);
    }
  }
  return 0;
}
