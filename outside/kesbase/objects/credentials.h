// KesBase's alternate credentials: the accounts that calls to a computer, or to every computer of a domain,
// run under instead of the process user. One store per process; every operation takes its lock, so any
// thread may call any of them. A credential added with the persist flag is also kept, encrypted, in a file
// of the library's data folder and comes back when the store is read again. The file's key is random, made
// on first use and kept in "KesAltCreds.key" of the account's own application-data folder on this
// computer; both files are readable by their owner alone. A store of the older format (keyed by the
// computer's and user's names) or in the older folder is read once and written again in the new form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <QString>

#include "platform/accounts/token.h"
#include "platform/win32/types.h"

namespace KesCredentials {

// Where a credential applies, as a computer object describes itself: its name and its domain. A realm
// without a computer names the domain alone.
struct KESCRED_REALM {
  QString csComputer;   // NetBIOS name
  QString csDomain;     // NetBIOS name of its domain; the workgroup or empty for a computer outside one
  QString csDnsDomain;  // "kestrava.test"; empty when unknown
};

// One credential: six texts and a flag, then the smart card's flag and account.
struct KESCREDENTIALS {
  QString csTarget;    // the computer or domain it is registered for (AddCredential sets it)
  QString csDomain;    // the account's domain; empty or "." for an account of the target computer
  QString csUser;
  QString csPassword;
  QString csComment;
  QString csAccount;   // "DOMAIN\user" as shown to people (AddCredential sets it)
  int iPersisted = 0;  // 1 when the store file keeps it
  // A smart card's logon: the flag and the card's account text. Not kept in the store file.
  int iSmartCard = 0;
  QString csSmartCardAccount;

  bool operator==(const KESCREDENTIALS&) const = default;
};

// The account calls to a realm run as.
struct KESCRED_EFFECTIVE {
  QString csDomain;
  QString csUser;
  bool bAlternate = false;  // a registered credential, not the process user
  QString csTarget;         // what the credential was registered for; empty for the process user
};

class CKesAlternateCredentials {
 public:
  // Registers the credential for the realm's computer, or for its domain when the realm names no
  // computer; a credential already there for that name is replaced. With `persist` it is written to the
  // store file as well; without, the file is left as it is, and a credential it keeps for the name comes
  // back at the next start. E_INVALIDARG for a realm without names or a credential without a user; the
  // store file's error as an HRESULT (the credential stays registered for this process).
  static HRESULT AddCredential(const KESCRED_REALM& realm, const KESCREDENTIALS& credential, BOOL persist);
  // Forgets the credentials registered for a computer or domain name (no case), in memory and in the
  // store file. S_OK whether or not there were any; the store file's error as an HRESULT.
  static HRESULT DelCredentialsForName(const QString& name);
  // Takes back what this process registered for the name without the persist flag: the credential the
  // store file keeps for it, if any, stands again; the file is left as it is. When the file cannot be read
  // the name is left without a credential and the error is returned.
  static HRESULT ForgetProcessCredential(const QString& name);
  // The credential for the realm's computer, else for its domain when the domain's directory holds the
  // computer's account (a realm naming no computer: the domain's): TRUE when one is registered.
  static BOOL GetCredential(const KESCRED_REALM& realm, KESCREDENTIALS& out);
  // All registered credentials, in name order.
  static std::vector<KESCREDENTIALS> GetCredentials();

  // The registered credential for the realm (computer, then domain), else the process user.
  static KESCRED_EFFECTIVE GetEffectiveAccount(const KESCRED_REALM& realm);
  // The token calls to the realm run with: a registered credential logs on at the realm's computer (this
  // computer when the realm names none), otherwise the process token. The logon's Win32 failure as an
  // HRESULT (a wrong password: 0x8007052E); E_ACCESSDENIED when the process has no account.
  static HRESULT LogonForRealm(const KESCRED_REALM& realm, kes::accounts::TokenPtr& out);

  // The store file's Windows path: "KesAltCreds.dat" in the library's data folder (the user's
  // application-data folder "Kestrava" when the options name none).
  static QString GetLocalizedNames();
  // The previous generation's saved credentials: the library's data folder, the file name
  // "KesCredentials.kcd" (its readers take the name with ".dat" for the last four characters, never this
  // store's file) and the pass phrase that file was encrypted under. Any pointer may be null.
  static void GetLocalizedNames(QString* folder, QString* file, QString* passPhrase);
  // Forgets every credential of this process and reads the store file again; a missing file is an empty
  // store. ERROR_FILE_CORRUPT as an HRESULT for a file that does not decrypt or parse (nothing is read
  // from it then, and the next persisting write replaces it).
  static HRESULT ReloadStore();
};

// The store file's content once decrypted: "KCS1", the count (32 bits), then per credential its six
// texts (a 32-bit count of UTF-16 units, then the units) and its flag (32 bits); little-endian throughout.
std::string SerializeCredentialStore(const std::vector<KESCREDENTIALS>& credentials);
// ERROR_FILE_CORRUPT, with `out` empty, for anything else: a short or long buffer, a text or count past
// the limits. Every length is checked before it is used.
DWORD ParseCredentialStore(std::string_view bytes, std::vector<KESCREDENTIALS>& out);

}  // namespace KesCredentials
