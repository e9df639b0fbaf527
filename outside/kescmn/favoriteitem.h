// Kescmn's computer favourites: a tree of folders and computers. The current store is the KesDOG document
// "Favorites\KesFavorites.xml" of the data folder (root "KesDOG" with "Folder" and "Computer" elements
// carrying "Name" and "Description"); the previous generation kept "KesFavDb.dat", a document of its own
// root "KesFavDb" with "FavFolder" and "FavComputer" elements. An item owns its children. One thread at a
// time per tree.
#pragma once

#include <QString>
#include <memory>
#include <vector>

#include "core/retcode.h"

class KesDOG;

class CFavoriteItem {
 public:
  enum ItemType { Folder = 0, Computer = 1 };

  // The root: a folder without a name.
  CFavoriteItem() = default;
  CFavoriteItem(ItemType type, const QString& name, const QString& description = QString());

  ItemType GetType() const { return type_; }
  QString GetName() const { return name_; }
  QString GetDescription() const { return description_; }
  int GetChildrenCount() const { return static_cast<int>(children_.size()); }
  // Null outside the list.
  CFavoriteItem* GetChild(int index) const;
  CFavoriteItem* AppendChild(std::unique_ptr<CFavoriteItem> child);
  // Takes every child of other, in order, to the end of this item's children.
  void AppendChildrenOf(CFavoriteItem& other);
  void RemoveAllChildren() { children_.clear(); }

  // The previous generation's file (a Windows path): the children are replaced by its items. Kind 1 with
  // the file's error, or ERROR_XML_PARSE_ERROR for text that is not that document; nothing changes then.
  retcode LoadFavoritesV7(const QString& file);
  // The same from the document's text, for tests and fuzzing.
  retcode LoadFavoritesV7Text(const QString& text);
  // The current store (shared: the shared data folder's): a missing file is an empty tree; kind 1 with
  // the file's error or ERROR_XML_PARSE_ERROR, and nothing changed, otherwise.
  retcode LoadFavorites(int shared);
  // Writes the tree whole, replacing the store only when complete.
  retcode SaveFavorites(int shared) const;
  // The store's Windows path; empty when the central client gives no such folder.
  static QString GetFavoritesPath(int shared);

 private:
  retcode LoadFrom(KesDOG& document, bool legacy);

  ItemType type_ = Folder;
  QString name_;
  QString description_;
  std::vector<std::unique_ptr<CFavoriteItem>> children_;
};
