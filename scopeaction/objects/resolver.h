// Scope resolution: the sources of a scope (containers, Active Directory sites, IP ranges, input files,
// objects and groups by bind string) turned into bound scope objects, in source order, with progress in
// the run's status text and a console warning (level 48) for each source that fails, which is then
// skipped. SAO_ResolveScope is the resolver the "scope objects" start-up step registers with SAO_Scope.
// A resolution runs on its caller's thread; only the scope's abort signal, which ends running IP scans,
// is touched from other threads.
#pragma once

#include <QString>
#include <QSet>

#include "scopeaction/model/scope.h"
#include "scopeaction/objects/baseobject.h"

class KesScopeActionStatus;

// The scope object a scope of that type holds, unbound (a run instance); null for another type.
std::unique_ptr<SA_baseObject> SA_NewScopeObject(SCOPE_TYPE type);

class SAO_ScopeResolution {
 public:
  // `status` may be null: the run goes unobserved.
  SAO_ScopeResolution(SAO_Scope& scope, KesScopeActionStatus* status) : scope_(scope), status_(status) {}

  // Every record of every module; warnings for the failing ones. Always 0.
  HRESULT GetScopeObjects(SAO_SCOPE_OBJECT_LIST& out);

  HRESULT queryObjects_Container(const SAO_SCP_OBJECT& record, SA_OBJECT_LIST& out);
  HRESULT queryObjects_AdSite(const SAO_SCP_OBJECT& record, SA_OBJECT_LIST& out);
  HRESULT queryObjects_IpRange(const SAO_SCP_OBJECT& record, SA_OBJECT_LIST& out);
  // 1 when nothing answered, 0 when a name did (even one that could not be bound); a failed scan's
  // HRESULT. `count` receives the number of objects added.
  HRESULT queryObjects_IpRange(const QString& first, const QString& last, DWORD pingTimeOut, int mustPing,
                               int mustResolveName, SA_OBJECT_LIST& out, DWORD* count);
  HRESULT queryObjects_InputFile(const SAO_SCP_OBJECT& record, SA_OBJECT_LIST& out);
  // A group whose members are taken (expand), nested groups in turn, each group once; else one object.
  HRESULT queryAddBindstring(const QString& bindString, SA_OBJECT_LIST& out, int expand);

 private:
  HRESULT AddBindstring(const QString& bindString, SA_OBJECT_LIST& out, int expand, QSet<QString>& visited);
  void Status(const char16_t* format, ...);

  SAO_Scope& scope_;
  KesScopeActionStatus* status_;
};

// The resolver registered with SAO_Scope.
HRESULT SAO_ResolveScope(SAO_Scope& scope, SAO_SCOPE_OBJECT_LIST& out, KesScopeActionStatus* status);
