// The common path of the computer object's actions: the checks every action row makes, the effective
// account it acts as, and its one journal entry on the target.
#include <optional>

#include "outside/kesbase/objects/computer.h"
#include "platform/accounts/access.h"
#include "platform/accounts/token.h"
#include "platform/machine/journal.h"

using namespace kescomputer;

HRESULT CKesComputer::LeaveAction(HRESULT hr, const QString& text) {
  ResetCacheData();
  SetLastError(hr, FAILED(hr) ? text : QString());
  return hr;
}

HRESULT CKesComputer::RunAction(const ComputerMember& row, std::vector<kes::machine::Arg> args,
                                const ActionBody& body) {
  if (!IsBound()) return LeaveAction(E_HANDLE);
  const std::shared_ptr<ComputerLink> link = Link();
  if (row.needsOn && (!link || !link->Answers())) return LeaveAction(kesobjects::kUnknownComputer);

  KesCredentials::KESCRED_REALM realm;
  if (const HRESULT hr = get_CredentialsRealm(realm); FAILED(hr)) return LeaveAction(hr);
  kes::accounts::TokenPtr token;
  if (const HRESULT hr = KesCredentials::CKesAlternateCredentials::LogonForRealm(realm, token); FAILED(hr))
    return LeaveAction(hr);
  const kes::accounts::ScopedImpersonation acting(token);
  // Asked before the body runs, so that a refused write leaves no part of the action behind.
  std::u16string actor;
  if (const DWORD err = kes::accounts::authorizeWrite(actor)) return LeaveAction(HRESULT_FROM_WIN32(err));

  ActionScope scope;
  scope.link = link.get();
  HRESULT hr = S_OK;
  {
    const kes::machine::ScopedJournalFold fold;
    hr = body(scope);
  }
  // The change is made; a journal that cannot be written does not undo it, nor make it a failure. It names
  // the account authorised above, whatever a step of the body left the thread acting as.
  if (SUCCEEDED(hr) && link) {
    const kes::machine::ScopedActor named(actor);
    link->JournalAction(row.name, args);
  }
  return LeaveAction(hr, scope.errorText);
}
