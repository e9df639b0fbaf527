// The computer's network actions: names, membership, the primary DNS suffix, the firewall and the adapter
// changes whose outcome is collected later. Also the run of every action of these families.
#include <chrono>
#include <thread>

#include "outside/kesbase/objects/computer.h"
#include "outside/kesbase/uxwin32.h"
#include "outside/kesbase/widetext.h"
#include "platform/network/adapters.h"

using namespace kescomputer;
namespace col = kes::collectors;

namespace {

constexpr HRESULT kStillActive = 259;
constexpr int kActionFailed = 1627;  // ERROR_FUNCTION_FAILED

std::u16string wide(const char16_t* value) { return value ? std::u16string(value) : std::u16string(); }

std::u16string addressList(const computer_IPv4List* list) {
  std::u16string out;
  if (list)
    for (const computer_IPv4& entry : *list)
      out += (out.empty() ? u"" : u",") + kes::network::formatIpv4(entry.address);
  return out;
}

col::NetworkAdapterAction adapterAction(std::int32_t command, const char16_t* connection) {
  col::NetworkAdapterAction action;
  action.action = command;
  action.connection = wide(connection);
  action.foldJournal = true;
  return action;
}

}  // namespace

HRESULT CKesComputer::Act(MemberId id, std::vector<kes::machine::Arg> args,
                          const std::function<HRESULT(ComputerLink&)>& action) {
  return RunAction(ComputerMemberRow(id), std::move(args),
                   [&](ActionScope& scope) { return scope.link ? action(*scope.link) : kesobjects::kUnknownComputer; });
}

HRESULT CKesComputer::WaitForReboot(ComputerLink& link, CoreObjects::OSignal cancel) {
  while (!link.Answers())
    if (cancel.Wait(100)) return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
  return S_OK;
}

HRESULT CKesComputer::exec_RenameComputer(const char16_t* newName, int isDomainComputer, const char16_t* user,
                                          const char16_t* password, int reboot, int waitForReboot,
                                          CoreObjects::OSignal cancel) {
  const std::u16string name = wide(newName);
  if (name.empty()) return LeaveAction(E_INVALIDARG);
  return Act(M_exec_RenameComputer,
             {{u"name", name},
              {u"domainComputer", ArgNumber(isDomainComputer)},
              {u"user", wide(user)},
              {u"password", wide(password)},
              {u"reboot", ArgNumber(reboot)}},
             [&](ComputerLink& link) {
               HRESULT hr = link.RenameComputer(name, isDomainComputer != 0, wide(user), wide(password));
               if (FAILED(hr) || !reboot) return hr;
               hr = link.Restart();
               if (FAILED(hr) || !waitForReboot) return hr;
               return WaitForReboot(link, cancel);
             });
}

HRESULT CKesComputer::exec_JoinDomainWgrp(const char16_t* name, const char16_t* user, const char16_t* password,
                                          int isDomain, int createAccount, const char16_t* ou, int reboot,
                                          int waitForReboot, CoreObjects::OSignal cancel) {
  const std::u16string target = wide(name);
  if (target.empty()) return LeaveAction(E_INVALIDARG);
  return Act(M_exec_JoinDomainWgrp,
             {{u"name", target},
              {u"domain", ArgNumber(isDomain)},
              {u"createAccount", ArgNumber(createAccount)},
              {u"ou", wide(ou)},
              {u"user", wide(user)},
              {u"password", wide(password)},
              {u"reboot", ArgNumber(reboot)}},
             [&](ComputerLink& link) {
               HRESULT hr =
                   link.JoinDomain(target, isDomain != 0, createAccount != 0, wide(ou), wide(user), wide(password));
               if (FAILED(hr) || !reboot) return hr;
               hr = link.Restart();
               if (FAILED(hr) || !waitForReboot) return hr;
               return WaitForReboot(link, cancel);
             });
}

HRESULT CKesComputer::exec_SetPrimaryDNSsuffix(const char16_t* suffix, int reboot, int waitForReboot, int waitMinutes) {
  return Act(
      M_exec_SetPrimaryDNSsuffix, {{u"suffix", wide(suffix)}, {u"reboot", ArgNumber(reboot)}}, [&](ComputerLink& link) {
        HRESULT hr = link.SetPrimaryDnsSuffix(wide(suffix));
        if (FAILED(hr) || !reboot) return hr;
        hr = link.Restart();
        if (FAILED(hr) || !waitForReboot) return hr;
        return WaitForReboot(link, CoreObjects::OSignalTimer(WaitMs(waitMinutes, 60000)));
      });
}

HRESULT CKesComputer::exec_fwSetFirewallOn(int on) {
  const std::uint16_t port = GetComPort();
  return Act(M_exec_fwSetFirewallOn, {{u"on", ArgNumber(on != 0)}},
             [&](ComputerLink& link) { return link.SetFirewall(on != 0, port); });
}

HRESULT CKesComputer::exec_ipSetDefaultGW(const char16_t* connection, const computer_IPv4List& gateways) {
  col::NetworkAdapterAction action = adapterAction(132, connection);
  action.gateways = gateways;
  return Act(M_exec_ipSetDefaultGW, {{u"connection", action.connection}, {u"gateways", addressList(&gateways)}},
             [&](ComputerLink& link) { return link.StartNetworkAction(action); });
}

HRESULT CKesComputer::exec_ipSetNetSetting(const char16_t* connection, const computer_IPv4List* addresses,
                                           const computer_IPv4List* gateways, const computer_IPv4List* dnsServers) {
  col::NetworkAdapterAction action = adapterAction(126, connection);
  if (addresses) action.addresses = *addresses;
  if (gateways) action.gateways = *gateways;
  if (dnsServers) action.dnsServers = *dnsServers;
  return Act(M_exec_ipSetNetSetting,
             {{u"connection", action.connection},
              {u"addresses", addressList(addresses)},
              {u"gateways", addressList(gateways)},
              {u"dns", addressList(dnsServers)}},
             [&](ComputerLink& link) { return link.StartNetworkAction(action); });
}

HRESULT CKesComputer::exec_ipEnableDHCP_IP(const char16_t* connection) {
  const col::NetworkAdapterAction action = adapterAction(127, connection);
  return Act(M_exec_ipEnableDHCP_IP, {{u"connection", action.connection}},
             [&](ComputerLink& link) { return link.StartNetworkAction(action); });
}

HRESULT CKesComputer::exec_ipRenewDHCPLease(const char16_t* connection) {
  const col::NetworkAdapterAction action = adapterAction(125, connection);
  return Act(M_exec_ipRenewDHCPLease, {{u"connection", action.connection}},
             [&](ComputerLink& link) { return link.StartNetworkAction(action); });
}

HRESULT CKesComputer::exec_ipSetStatic_DNS(const char16_t* connection, const computer_IPv4List& servers) {
  col::NetworkAdapterAction action = adapterAction(130, connection);
  action.dnsServers = servers;
  return Act(M_exec_ipSetStatic_DNS, {{u"connection", action.connection}, {u"dns", addressList(&servers)}},
             [&](ComputerLink& link) { return link.StartNetworkAction(action); });
}

HRESULT CKesComputer::exec_ipAddStatic_DNS(const char16_t* connection, const computer_IPv4List& servers) {
  col::NetworkAdapterAction action = adapterAction(130, connection);
  action.dnsServers = servers;
  action.addDns = true;
  return Act(M_exec_ipAddStatic_DNS, {{u"connection", action.connection}, {u"dns", addressList(&servers)}},
             [&](ComputerLink& link) { return link.StartNetworkAction(action); });
}

int CKesComputer::exec_ipCheckLastActionStatus(int waitMs) {
  HRESULT result = S_OK;
  const HRESULT hr = Act(M_exec_ipCheckLastActionStatus, {{u"wait", ArgNumber(waitMs)}}, [&](ComputerLink& link) {
    // The change runs on a real thread of the computer: the wait is in real time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(waitMs, 0));
    while ((result = link.NetworkActionResult()) == kStillActive && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return S_OK;
  });
  if (FAILED(hr)) result = hr;
  if (result == S_OK || result == kStillActive) {
    SetLastError(S_OK);
    return result;
  }
  SetLastError(HRESULT_FROM_WIN32(kActionFailed), Uxwin32::GetErrorString(result));
  return kActionFailed;
}
