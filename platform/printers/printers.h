// The print spooler of a simulated computer: its printers (the `printer` table of machine.db), their print
// shares (type 1 in the file server's share table, the printer's name as the share's path), and the
// printer connections of its users and of the whole computer with each user's default printer, kept in
// the registry where Windows keeps them. Every call answers RPC_S_SERVER_UNAVAILABLE while the "Spooler"
// service is not running. Printers is a small copyable handle; its operations are thread-safe and shared
// with the computer's other processes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/accounts/sid.h"
#include "platform/machine/machine.h"
#include "platform/win32/printers.h"

namespace kes::printers {

// The `printers` facility: table printer.
const machine::Facility& printersFacility();

// Where a user's connections and default printer live, below HKEY_USERS\<SID>, and the computer's own
// connections, below HKEY_LOCAL_MACHINE.
inline constexpr std::u16string_view kUserConnectionsKey = u"Printers\\Connections";
inline constexpr std::u16string_view kUserWindowsKey = u"Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows";
inline constexpr std::u16string_view kMachineConnectionsKey = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Connections";

// One printer as a listing reports it: a queue of the computer, or a connection to a queue another
// computer shares ("\\SRV01\LaserJet").
struct Printer {
  std::u16string name;
  std::u16string server;     // the computer that holds the queue
  std::u16string shareName;  // empty while not shared
  std::u16string comment;
  std::u16string location;
  std::u16string model;         // the driver's name
  std::u16string manufacturer;  // the maker's web address
  std::u16string owner;         // SID text of the user a connection belongs to; empty otherwise
  DWORD status = 0;             // PRINTER_STATUS_* bits
  DWORD jobs = 0;
  DWORD startTime = 0;  // minutes after midnight, UTC; both 0: always available
  DWORD untilTime = 0;
  bool shared = false;
  bool perMachine = false;  // a connection every user of the computer has
  bool offline = false;
  bool paused = false;
  bool fax = false;
  bool local = false;
  bool isDefault = false;
};

class Printers {
 public:
  Printers() = default;
  explicit Printers(machine::Machine machine) : machine_(std::move(machine)) {}
  // "\\NAME", "NAME" or this computer when empty (Machine::open's codes).
  static DWORD open(std::u16string_view computer, Printers& out);
  const machine::Machine& machine() const { return machine_; }

  // The computer's printers in name order, with `isDefault` for the user when one is given.
  DWORD printers(const accounts::Sid& user, std::vector<Printer>& out) const;
  // ERROR_INVALID_PRINTER_NAME for an unknown one.
  DWORD printer(std::u16string_view name, Printer& out) const;
  // Shares a printer under a name (replacing a share it had under another one), or stops sharing it (no
  // error when it was not shared). The share table's codes: NERR_DuplicateShare, ERROR_INVALID_NAME.
  DWORD share(std::u16string_view name, std::u16string_view shareName) const;
  DWORD unshare(std::u16string_view name) const;
  // DeletePrinter: the printer and its share.
  DWORD remove(std::u16string_view name) const;

  // The user's connections, then the computer's, each in name order; a connection's details come from
  // the queue on its server, and one whose server no longer shares it is offline. The user's hive must be
  // there (ERROR_FILE_NOT_FOUND).
  DWORD connections(const accounts::Sid& user, std::vector<Printer>& out) const;
  // AddPrinterConnection ("\\SERVER\Share"), for the user or, with allUsers, for every user of the
  // computer: ERROR_INVALID_PRINTER_NAME unless the server's root shares a printer under that name;
  // RPC_S_SERVER_UNAVAILABLE while the server's spooler is not running. Connecting again is no error.
  DWORD connect(const accounts::Sid& user, std::u16string_view path, bool allUsers) const;
  // DeletePrinterConnection: ERROR_INVALID_PRINTER_NAME when there is no such connection. A user whose
  // default it was is left without one.
  DWORD disconnect(const accounts::Sid& user, std::u16string_view path, bool allUsers) const;

  // SetDefaultPrinter: one of the computer's printers or of the user's connections, else
  // ERROR_INVALID_PRINTER_NAME.
  DWORD setDefault(const accounts::Sid& user, std::u16string_view name) const;
  // GetDefaultPrinter: ERROR_FILE_NOT_FOUND when the user has none.
  DWORD defaultPrinter(const accounts::Sid& user, std::u16string& out) const;

 private:
  DWORD spoolerRunning() const;
  machine::Machine machine_;
};

// "\\SERVER\Share" split in two; false for anything else.
bool splitPrinterPath(std::u16string_view path, std::u16string& server, std::u16string& share);

// The stand-in of "rundll32 printui.dll,PrintUIEntry": /ga /n<\\SERVER\Share> adds a connection for every
// user of the computer; its exit code is the connection's result. ERROR_NOT_SUPPORTED for other verbs.
DWORD runPrintUi(const machine::Machine& machine, const std::vector<std::u16string>& args, DWORD& exitCode);

}  // namespace kes::printers
