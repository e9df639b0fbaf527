// KesUIsai, the scope-action wizard's library, as far as the migrator calls it: the module's central-
// services record, the template manager (scope and action module templates kept as files under
// "Templates\<type folder>" of the data folder) and the custom-actions manager (custom actions kept as
// private configuration objects of type 2). Calls run on the caller's thread; the stores they write are
// the file system and the configuration service, which serialise their own writers.
#pragma once

#include <QString>
#include <vector>

#include "core/centralservices.h"
#include "core/retcode.h"
#include "records/configpayloads.h"

struct SCOPE_MODULE;
class SAO_ActionModule;

class CKesUIsaiModule {
 public:
  // The record whose configuration service the managers use; null: none.
  static void SetGlobalIKCoS(Services::KCoS::IKCoS* record);
  static Services::KCoS::IKCoS* GetGlobalIKCoS();
};

namespace SAOWiz_Templates {

// Template types: 0 to 2 scope templates of users, computers and groups (".kts"), 3 to 5 action
// templates of the same object types (".kta").
struct SAO_TEMPLATE_ITEM {
  QString name;  // the file name without its extension
  QString path;  // Windows path
  int type = 0;
};
using SAO_TEMPLATE_LIST = std::vector<SAO_TEMPLATE_ITEM>;

class CSAOTemplateManager {
 public:
  // "Scopes - Users", "Scopes - Computers", "Scopes - Groups", "Actions - Users", "Actions - Computers",
  // "Actions - Groups"; empty for another type.
  static QString GetTypeFolderName(int type);
  static QString GetTypeExtension(int type);
  // The type's folder under "Templates" of the data folder; empty for another type.
  static QString GetTemplatesFolder(int type);
  // The type's templates in name order (the list is replaced). Kind 1: ERROR_INVALID_PARAMETER for
  // another type; a missing folder is an empty list.
  static retcode LoadTemplates(int type, SAO_TEMPLATE_LIST* list, void* reserved, int flags);
  // Saves the module as a template of the type under its name made safe for a file, " (n)" added while
  // the name is taken. Kind 1: ERROR_INVALID_PARAMETER for a type of the other kind or a module without
  // a name; the module file's error otherwise. The path written goes to *path when given.
  static retcode AddTemplate(int type, const SCOPE_MODULE* module, int reserved1, int reserved2, QString* path);
  static retcode AddTemplate(int type, const SAO_ActionModule* module, int reserved1, int reserved2, QString* path);
};

}  // namespace SAOWiz_Templates

class CCustomActionsManager {
 public:
  // Stores the custom action as a private configuration object (type 2) of its "Owner", created or
  // updated. Kind 1 ERROR_SERVICE_NOT_ACTIVE without a configuration service; else the service's result.
  static retcode AddPrivateCA(const Services::KCoS::Operator::OCustomAction& customAction);
};
