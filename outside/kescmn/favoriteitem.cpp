#include "outside/kescmn/favoriteitem.h"

#include <functional>

#include "outside/kesbase/uxfiles.h"
#include "outside/kesdog/kesdog.h"
#include "platform/text/qstring.h"
#include "scopeaction/model/centralclient.h"

namespace {

constexpr DWORD kParseError = ERROR_XML_PARSE_ERROR;
// Folders deeper than this are refused rather than followed: a file cannot make the reader recurse
// without bound.
constexpr int kMaxDepth = 64;

const char16_t* W(const QString& text) { return reinterpret_cast<const char16_t*>(text.utf16()); }

struct Names {
  const char16_t* root;
  const char16_t* folder;
  const char16_t* computer;
};
constexpr Names kCurrent{u"KesDOG", u"Folder", u"Computer"};
constexpr Names kLegacy{u"KesFavDb", u"FavFolder", u"FavComputer"};

}  // namespace

CFavoriteItem::CFavoriteItem(ItemType type, const QString& name, const QString& description)
    : type_(type), name_(name), description_(description) {}

CFavoriteItem* CFavoriteItem::GetChild(int index) const {
  return index >= 0 && index < GetChildrenCount() ? children_[static_cast<std::size_t>(index)].get() : nullptr;
}

CFavoriteItem* CFavoriteItem::AppendChild(std::unique_ptr<CFavoriteItem> child) {
  if (!child) return nullptr;
  children_.push_back(std::move(child));
  return children_.back().get();
}

void CFavoriteItem::AppendChildrenOf(CFavoriteItem& other) {
  if (&other == this) return;
  for (auto& child : other.children_) children_.push_back(std::move(child));
  other.children_.clear();
}

retcode CFavoriteItem::LoadFrom(KesDOG& document, bool legacy) {
  const Names& names = legacy ? kLegacy : kCurrent;
  QString rootName;
  if (document.GetObjectValues(0, &rootName, nullptr, nullptr, nullptr) != ERROR_SUCCESS || rootName != names.root)
    return retcode(kParseError);
  CFavoriteItem read;
  std::function<bool(LONG, CFavoriteItem&, int)> readChildren = [&](LONG parent, CFavoriteItem& into, int depth) {
    if (depth > kMaxDepth) return false;
    std::vector<LONG> handles;
    document.GetObjects(&handles, nullptr, parent, 0);
    bool ok = true;
    for (LONG handle : handles) {
      QString element, name, description;
      document.GetObjectValues(handle, &element, nullptr, nullptr, nullptr);
      document.GetAttribute(handle, u"Name", &name);
      document.GetAttribute(handle, u"Description", &description);
      if (ok && element == kes::text::toQString(names.folder)) {
        CFavoriteItem* folder = into.AppendChild(std::make_unique<CFavoriteItem>(Folder, name, description));
        ok = readChildren(handle, *folder, depth + 1);
      } else if (ok && element == kes::text::toQString(names.computer) && !name.isEmpty()) {
        into.AppendChild(std::make_unique<CFavoriteItem>(Computer, name, description));
      } else if (ok) {
        ok = false;  // an element of no favourites document, or a computer without a name
      }
    }
    document.CloseHandles(handles);
    return ok;
  };
  if (!readChildren(0, read, 0)) return retcode(kParseError);
  children_ = std::move(read.children_);
  return retcode(static_cast<DWORD>(ERROR_SUCCESS));
}

retcode CFavoriteItem::LoadFavoritesV7(const QString& file) {
  KesDOG document;
  const DWORD error = document.InitializeReadXML(W(file), 1);
  if (error) return retcode(error);
  return LoadFrom(document, true);
}

retcode CFavoriteItem::LoadFavoritesV7Text(const QString& text) {
  KesDOG document;
  const DWORD error = document.InitializeReadXMLstring(W(text));
  if (error) return retcode(error);
  return LoadFrom(document, true);
}

QString CFavoriteItem::GetFavoritesPath(int shared) {
  const std::shared_ptr<IKesCentral> central = SAO_GetCentralClient();
  if (!central) return {};
  const QString folder = shared ? central->KesAppData_GetDataDirShared(QStringLiteral("Favorites"), nullptr)
                                : central->KesAppData_GetDataDir(QStringLiteral("Favorites"), nullptr);
  return folder.isEmpty() ? QString() : folder + QStringLiteral("\\KesFavorites.xml");
}

retcode CFavoriteItem::LoadFavorites(int shared) {
  const QString path = GetFavoritesPath(shared);
  if (path.isEmpty()) return retcode(static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  if (!Uxfiles::FileExists(path)) {
    children_.clear();
    return retcode(static_cast<DWORD>(ERROR_SUCCESS));
  }
  KesDOG document;
  const DWORD error = document.InitializeReadXML(W(path), 1);
  if (error) return retcode(error);
  return LoadFrom(document, false);
}

retcode CFavoriteItem::SaveFavorites(int shared) const {
  const QString path = GetFavoritesPath(shared);
  if (path.isEmpty()) return retcode(static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  KesDOG document;
  KESDOG_INIT init;
  init.mode = 1;
  init.filePath = path;
  init.prologName = QStringLiteral("Kestrava Favorites");
  DWORD error = document.InitializeWrite(init);
  std::function<DWORD(const CFavoriteItem&, LONG)> write = [&](const CFavoriteItem& item, LONG parent) -> DWORD {
    for (const auto& child : item.children_) {
      const LONG handle = document.InsertObject(child->type_ == Folder ? kCurrent.folder : kCurrent.computer, parent);
      if (!handle) return ERROR_INVALID_DATA;
      DWORD err = document.AddAttribute(handle, u"Name", W(child->name_));
      if (!err && !child->description_.isEmpty()) err = document.AddAttribute(handle, u"Description", W(child->description_));
      if (!err && child->type_ == Folder) err = write(*child, handle);
      document.CloseHandle(handle);
      if (err) return err;
    }
    return ERROR_SUCCESS;
  };
  if (!error) error = write(*this, 0);
  if (!error) error = document.Close();
  return retcode(error);
}
