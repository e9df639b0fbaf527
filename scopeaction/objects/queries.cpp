// Member values, dynamic values and child-object lists of one execution, and the bind-string cache.
#include "core/console.h"
#include "core/startup.h"
#include "core/textchars.h"
#include "outside/kesbase/objects/rootobject.h"
#include "outside/kesbase/uxwin32.h"
#include "scopeaction/objects/baseobject.h"
#include "scopeaction/objects/runstate.h"

namespace {

using W = CoreObjects::TextChars;

std::u16string U(const QString& text) { return text.toStdU16String(); }

QString ErrorText(HRESULT hr) { return Uxwin32::GetErrorString(hr, 0); }

constexpr HRESULT kSomeQueriesFailed = static_cast<HRESULT>(0x800700A0);
constexpr HRESULT kNoChildParameters = static_cast<HRESULT>(0x80070492);
constexpr HRESULT kNoChildObject = static_cast<HRESULT>(0x80070490);  // ERROR_NOT_FOUND

}  // namespace

// --- cache ---------------------------------------------------------------------------------------

void SA_baseObject::AddObjectValueToCache(SAO_CACHE* cache, const SAO_MEMBER& member) const {
  if (!cache) return;
  SAO_MEMBER_LIST& mine = cache->values[this];
  for (SAO_MEMBER& cached : mine)
    if (cached.locator == member.locator) {
      cached = member;
      return;
    }
  mine.push_back(member);
}

int SA_baseObject::GetObjectValueFromCache(SAO_CACHE* cache, SAO_MEMBER* member) const {
  if (!cache || !member) return 0;
  const auto mine = cache->values.find(this);
  if (mine == cache->values.end()) return 0;
  for (const SAO_MEMBER& cached : mine->second)
    if (cached.locator == member->locator) {
      member->value = cached.value;
      member->valueInitialized = cached.valueInitialized;
      member->SetObjectStatus(cached.GetObjectStatus());
      return 1;
    }
  return 0;
}

void SA_baseObject::ResetObjectValueCache(SAO_CACHE* cache) {
  if (cache) cache->values.clear();
}

SA_OBJECT_LIST* SA_baseObject::AddObjectListToCache(SAO_CACHE* cache, const QString& childParams, SA_OBJECT_LIST list) {
  if (!cache) return nullptr;
  auto entry = std::make_unique<OBJECT_CACHE_ENTRY>();
  entry->key = m_csObjectName + u'.' + childParams;
  entry->objects = std::move(list);
  return &cache->objectLists.emplace_back(std::move(entry))->objects;
}

SA_OBJECT_LIST* SA_baseObject::GetObjectListFromCache(SAO_CACHE* cache, const QString& childParams) const {
  if (!cache) return nullptr;
  const QString key = m_csObjectName + u'.' + childParams;
  for (const std::unique_ptr<OBJECT_CACHE_ENTRY>& entry : cache->objectLists)
    if (entry->key == key) return &entry->objects;
  return nullptr;
}

void SA_baseObject::ResetObjectCache(SAO_CACHE* cache) {
  if (!cache) return;
  for (const std::unique_ptr<OBJECT_CACHE_ENTRY>& entry : cache->objectLists) entry->objects.clear();
  cache->objectLists.clear();
  cache->noObjectLogged.clear();
}

void SA_baseObject::FreeCache(SAO_CACHE* cache) {
  ResetObjectCache(cache);
  ResetObjectValueCache(cache);
}

// --- queries -------------------------------------------------------------------------------------

HRESULT SA_baseObject::QueryObjectProperties(SAO_MEMBER_LIST* list) {
  if (!list) return S_OK;
  HRESULT result = S_OK;
  for (SAO_MEMBER& member : *list) {
    SAO_MEMBER copy = member;
    traceAdd(u"QueryObjectProperties(RIT_SINGLEATTRIBUTE:%s)", U(copy.locator).c_str());
    const HRESULT hr = QueryObjectProperty(&copy);
    traceAdd(u"QueryObjectProperties(RIT_SINGLEATTRIBUTE:%s) returned %x", U(copy.locator).c_str(), hr);
    const Services::KCoS::Operator::OQryResult status = copy.GetObjectStatus();
    if (!status.GetBool("lrcs") && !status.GetBool("ircs")) {
      // A class that answers without a query result: the call's own result stands for it.
      Services::KCoS::Operator::OQryResult own;
      own.SetListRetcode(retcode::FromHRESULT(hr));
      copy.SetObjectStatus(own);
    }
    if (FAILED(hr)) {
      SendConsoleMessage(MB_ICONWARNING, u"Failed to query the property: %s. %s", U(copy.name).c_str(),
                         U(ErrorText(hr)).c_str());
      copy.SAO_DATATYPE_BASE::ResetValue();
      result = list->size() == 1 ? hr : kSomeQueriesFailed;
    }
    member = copy;
  }
  return result;
}

HRESULT SA_baseObject::QueryChildObjects(const QString& childParams, SA_OBJECT_LIST** out, SAO_CACHE* cache) {
  if (m_bTracingMode) traceAdd(u"QueryChildObjects(%s)", U(childParams).c_str());
  *out = GetObjectListFromCache(cache, childParams);
  if (*out) return S_OK;
  SA_OBJECT_LIST listed;
  const HRESULT hr = InstanciateObjectChildMembers(W(childParams), &listed);
  if (SUCCEEDED(hr)) {
    for (const std::unique_ptr<SA_baseObject>& object : listed) {
      if (!object) continue;
      object->m_csDisplayName = m_csDisplayName;
      SAO_CopyLogContext(*LogContext(), &object->m_LogContext);
    }
    std::erase(listed, nullptr);
    *out = AddObjectListToCache(cache, childParams, std::move(listed));
  }
  if (m_bTracingMode) traceAdd(u"QueryChildObjects(%s) returned %x", U(childParams).c_str(), hr);
  return hr;
}

HRESULT SA_baseObject::PreQueryObjectDynaValues(SAO_MEMBER_LIST* list, SAO_CACHE* cache) {
  if (!list) return S_OK;
  HRESULT hr = S_OK;
  for (SAO_MEMBER& member : *list) {
    if (member.sdaType != SDA_NONE) continue;
    int fromCache = 0;
    hr = QueryDynaValueMember(&member, cache, &fromCache);
    if (FAILED(hr)) return hr;
    if (!fromCache) AddObjectValueToCache(cache, member);
  }
  return hr;
}

HRESULT SA_baseObject::QueryDynaValueMember(SAO_MEMBER* member, SAO_CACHE* cache, int* fromCache) {
  if (fromCache) *fromCache = 0;
  if (GetObjectValueFromCache(cache, member)) {
    if (fromCache) *fromCache = 1;
    return S_OK;
  }
  if (member->rootOwner == m_csObjectType) return QueryObjectProperty(member);

  const QString params = member->GetObjectRootChildObjectParam(W(m_csObjectType));
  if (params.isEmpty()) return kNoChildParameters;
  traceAdd(u"QueryDynaValueMember(%s)", U(params).c_str());
  SA_OBJECT_LIST* objects = nullptr;
  HRESULT hr = QueryChildObjects(params, &objects, cache);
  // Only the first child with values of its own answers. Without one there is no value: a value computed
  // from an empty one would be a value nobody gave.
  SA_baseObject* answering = nullptr;
  if (SUCCEEDED(hr) && objects)
    for (const std::unique_ptr<SA_baseObject>& object : *objects)
      if (!object->m_bNoOwnValues) {
        answering = object.get();
        break;
      }
  if (answering) {
    hr = answering->QueryDynaValueMember(member, cache, nullptr);
  } else if (FAILED(hr)) {
    InsertLog_ChildObjectError(params, ObjectErrorText(hr));
  } else {
    hr = kNoChildObject;
    // Every member of the kind fails alike: the record says it once.
    const QString key = m_csObjectName + u'.' + params;
    if (!cache || !cache->noObjectLogged.contains(key)) {
      if (cache) cache->noObjectLogged.insert(key);
      InsertLog_ChildObjectError(params, QStringLiteral("No object was found."));
    }
  }
  traceAdd(u"QueryDynaValueMember(%s) returned %x", U(params).c_str(), hr);
  return hr;
}

HRESULT SA_baseObject::QueryObjectDynaValue(SAO_DATATYPE_BASE* value, SAO_CACHE* cache) {
  if (!value || !value->IsDynamic()) return S_OK;
  const QString display = value->GetDynaCtrl()->GetDisplayString();
  traceAdd(u"QueryObjectDynaValue(%s)", U(display).c_str());
  SAO_MEMBER_LIST required;
  if (!value->GetDynaRequiredMembers(&required)) return S_OK;
  HRESULT hr = S_OK;
  for (SAO_MEMBER& member : required) {
    if (member.sdaType != SDA_NONE) {
      member.CompilePredefinedValue();
      continue;
    }
    hr = QueryDynaValueMember(&member, cache, nullptr);
    if (FAILED(hr)) break;
  }
  if (SUCCEEDED(hr)) hr = value->SetDynaRequiredMembers(required);
  traceAdd(u"QueryObjectDynaValue(%s) returned %x", U(display).c_str(), hr);
  return hr;
}

// --- bind strings --------------------------------------------------------------------------------

QString SA_baseObject::NormalizeBindString(const QString& bindString) {
  if (!bindString.startsWith(QStringLiteral("WinNT://"))) return bindString;
  std::lock_guard lock(SAO_RunState::CriticalSection());
  BindStringCache* cache = GetBindStringCache();
  if (cache) {
    const QStringList& pairs = cache->list;  // input, normalised, input, normalised, ...
    const QString* found = nullptr;
    for (qsizetype i = 0; i + 1 < pairs.size(); i += 2)
      if (pairs[i].compare(bindString, Qt::CaseInsensitive) == 0) found = &pairs[i + 1];
    if (found) return *found;
  }
  const QString normalized = CKesRootObject::bindstring_Normalize(bindString);
  if (normalized == bindString) return bindString;
  if (cache) cache->list << bindString << normalized;
  return normalized;
}
