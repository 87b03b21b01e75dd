// The WinINet FTP functions, over the layer's own FTP client.
//
// Handles: InternetOpenW gives a session handle, InternetConnectW a
// connection handle (one control connection, logged in), FtpFindFirstFileW a
// search handle and FtpOpenFileW a file handle. Like WinINet, a connection
// allows one open search or transfer at a time; a second one fails with
// ERROR_FTP_TRANSFER_IN_PROGRESS.
//
// Threads: every call may come from any thread.
// - Different connections run side by side, also when they share one
//   session handle (several downloads at once under one InternetOpenW).
// - Calls on one connection and on its search and file handles are
//   serialised: a second thread waits until the running call returns (every
//   wait of a call is bounded by the layer's time limits), so the order of
//   commands on one connection is the callers' business. Use one connection
//   per thread for work in parallel.
// - InternetCloseHandle may close a handle that another thread is using: it
//   waits for that thread's running call, then closes the handle and
//   everything below it; later calls with it fail with ERROR_INVALID_HANDLE.
// Failures return FALSE / nullptr and set the calling thread's last error;
// the last server reply of each thread is kept for
// InternetGetLastResponseInfoW.
//
// This layer's choices where WinINet leaves room:
// - Transfers are always passive (EPSV, then PASV); INTERNET_FLAG_PASSIVE,
//   _RELOAD, _RESYNCHRONIZE and _NEED_FILE are accepted and change nothing.
// - InternetConnectW logs in at once; success leaves GetLastError() at 0.
//   Failures: ERROR_INTERNET_NAME_NOT_RESOLVED, _CANNOT_CONNECT, _TIMEOUT,
//   _LOGIN_FAILURE (the refusal in InternetGetLastResponseInfoW). A server
//   at its connection limit ("421" to the greeting or the login; "530" to
//   a login that another open connection made with the same credentials,
//   or whose reply names the limit, as proftpd's "maximum number of
//   clients"; or a close before the greeting while another connection with
//   the same credentials is open) is asked again after a pause until one
//   reply deadline has passed, unless FtpSetLimitWaitW says otherwise.
// - Without MLSD a listing asks for "LIST -a" (servers leave names that
//   start with "." out of a plain LIST); a server that refuses the option
//   gets plain LIST for the rest of the connection.
// - Symbolic links are reported as such (FILE_ATTRIBUTE_REPARSE_POINT,
//   dwReserved0 IO_REPARSE_TAG_SYMLINK) with the link's own size: what a
//   link leads to is the caller's question to the server (CWD, SIZE).
// - A server that refuses a command: ERROR_INTERNET_EXTENDED_ERROR with
//   its reply in InternetGetLastResponseInfoW.
// - FtpFindFirstFileW on "dir/*" (or "dir/" or a pattern such as
//   "dir/*.txt") reads the whole listing at once; with no entries it
//   returns nullptr and ERROR_NO_MORE_FILES. On a plain path it looks for
//   that one entry (MLST, or LIST of the parent) and returns nullptr with
//   ERROR_FILE_NOT_FOUND when it is absent. Entries "." and "..", names
//   with "/" and names longer than MAX_PATH - 1 characters are never
//   reported. When the listing's data connection breaks off, the entries
//   read so far come first and InternetFindNextFileW then fails with the
//   break's code (never ERROR_NO_MORE_FILES). A listing line over 8 KiB
//   ends the listing the same way (ERROR_HTTP_INVALID_SERVER_RESPONSE).
// - Data that keeps coming after a transfer's final reply (past
//   Timeouts::afterFinalMs) fails the transfer with
//   ERROR_HTTP_INVALID_SERVER_RESPONSE.
// - FtpOpenFileW supports GENERIC_READ only and returns once the first
//   data has arrived. InternetReadFile returns TRUE with 0 bytes only after
//   the server confirmed the whole transfer; a broken or refused transfer
//   fails. Closing a file handle early aborts the transfer (ABOR) and keeps
//   the connection usable.
// - FtpPutFileW sends a regular file only, and never through a symbolic
//   link named as the local file itself (both ERROR_ACCESS_DENIED; links
//   in the folders above it are followed).
// - Names travel as the ANSI code page (1251) bytes of the wide strings; a
//   name holding CR fails with ERROR_INVALID_PARAMETER before anything is
//   sent, and so does one holding a line feed unless the server ends its
//   command lines only at CR LF (asked once per connection).
// - Listing lines end at CR LF where the listing uses CR LF; a bare line
//   feed before it belongs to the name (MLSD; see
//   FIND_DATA_NAME_NOT_ADDRESSABLE for LIST and for servers that would
//   split a command at it).
// - Replies pair with commands as RFC 959 has it: preliminary (1xx)
//   replies are skipped and a command's result is its final reply. A reply
//   that arrives while no command waits for one would shift every later
//   pairing, so it drops the connection (ERROR_HTTP_INVALID_SERVER_RESPONSE).
// - A reply without a reply code, a reply line over 8 KiB or a reply of
//   more than 4096 lines: ERROR_HTTP_INVALID_SERVER_RESPONSE. After such a
//   fault, a closed connection or a time-out the connection is dropped;
//   later calls on it fail with ERROR_FTP_DROPPED.
// - Time limits (platform/wininet/ftp_timeouts.h, settings of the layer):
//   silence on either connection, a deadline for each whole reply, a
//   minimum rate for data transfers and a bound on the abort sequence; each
//   fails the call with ERROR_INTERNET_TIMEOUT.
#pragma once

#include "platform/win32/errors.h"
#include "platform/win32/types.h"

using HINTERNET = void*;
using INTERNET_PORT = WORD;

// This layer's own bit in WIN32_FIND_DATAW::dwReserved1 of a listed entry:
// the listing says that the login cannot read the file (MLSD's "perm" fact
// without "r"; LIST mode bits without read permission for owner, group and
// others alike). Where the listing does not tell, the bit is clear.
constexpr DWORD FIND_DATA_NOT_READABLE = 0x1;
// Another bit there: the name cannot be sent back to the server as it
// stands (a line feed in it that a LIST line cannot delimit or the server
// would split a command at, or a name listed twice in one folder, which
// means that a line feed cut another name in two). A caller must not use
// such an entry's name for any file.
constexpr DWORD FIND_DATA_NAME_NOT_ADDRESSABLE = 0x2;

constexpr DWORD INTERNET_OPEN_TYPE_PRECONFIG = 0;
constexpr DWORD INTERNET_OPEN_TYPE_DIRECT = 1;
constexpr DWORD INTERNET_SERVICE_FTP = 1;
constexpr INTERNET_PORT INTERNET_DEFAULT_FTP_PORT = 21;

constexpr DWORD INTERNET_FLAG_RELOAD = 0x80000000u;
constexpr DWORD INTERNET_FLAG_PASSIVE = 0x08000000u;
constexpr DWORD INTERNET_FLAG_RESYNCHRONIZE = 0x00000800u;
constexpr DWORD INTERNET_FLAG_NEED_FILE = 0x00000010u;
constexpr DWORD FTP_TRANSFER_TYPE_ASCII = 0x00000001u;
constexpr DWORD FTP_TRANSFER_TYPE_BINARY = 0x00000002u;

constexpr DWORD ERROR_INTERNET_TIMEOUT = 12002;
constexpr DWORD ERROR_INTERNET_EXTENDED_ERROR = 12003;
constexpr DWORD ERROR_INTERNET_INTERNAL_ERROR = 12004;
constexpr DWORD ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
constexpr DWORD ERROR_INTERNET_LOGIN_FAILURE = 12015;
constexpr DWORD ERROR_INTERNET_INVALID_OPERATION = 12016;
constexpr DWORD ERROR_INTERNET_INCORRECT_HANDLE_TYPE = 12018;
constexpr DWORD ERROR_INTERNET_INCORRECT_HANDLE_STATE = 12019;
constexpr DWORD ERROR_INTERNET_CANNOT_CONNECT = 12029;
constexpr DWORD ERROR_INTERNET_CONNECTION_ABORTED = 12030;
constexpr DWORD ERROR_INTERNET_CONNECTION_RESET = 12031;
constexpr DWORD ERROR_FTP_TRANSFER_IN_PROGRESS = 12110;
constexpr DWORD ERROR_FTP_DROPPED = 12111;
constexpr DWORD ERROR_FTP_NO_PASSIVE_MODE = 12112;
// This layer's own code: TLS is required and the server refuses "AUTH TLS".
constexpr DWORD ERROR_FTP_TLS_NOT_OFFERED = 12113;
// This layer's own code: the server refused the connection at its
// connection limit (FtpSetLimitWaitW FALSE); its reply, if it gave one, is
// in InternetGetLastResponseInfoW.
constexpr DWORD ERROR_FTP_CONNECTION_LIMIT = 12114;
constexpr DWORD ERROR_INTERNET_SEC_CERT_DATE_INVALID = 12037;
constexpr DWORD ERROR_INTERNET_SEC_CERT_CN_INVALID = 12038;
constexpr DWORD ERROR_INTERNET_INVALID_CA = 12045;
constexpr DWORD ERROR_INTERNET_SECURITY_CHANNEL_ERROR = 12157;
constexpr DWORD ERROR_INTERNET_SEC_INVALID_CERT = 12169;
// WinINet's code for a reply that cannot be parsed; this layer also uses it
// for FTP replies that carry no reply code or exceed the line bounds.
constexpr DWORD ERROR_HTTP_INVALID_SERVER_RESPONSE = 12152;

HINTERNET InternetOpenW(LPCWSTR agent, DWORD accessType, LPCWSTR proxy, LPCWSTR proxyBypass,
                        DWORD flags);
HINTERNET InternetConnectW(HINTERNET internet, LPCWSTR serverName, INTERNET_PORT serverPort,
                           LPCWSTR userName, LPCWSTR password, DWORD service, DWORD flags,
                           DWORD_PTR context);
HINTERNET FtpFindFirstFileW(HINTERNET connect, LPCWSTR searchFile, LPWIN32_FIND_DATAW findData,
                            DWORD flags, DWORD_PTR context);
BOOL InternetFindNextFileW(HINTERNET find, LPVOID findData);
HINTERNET FtpOpenFileW(HINTERNET connect, LPCWSTR fileName, DWORD access, DWORD flags,
                       DWORD_PTR context);
BOOL InternetReadFile(HINTERNET file, LPVOID buffer, DWORD numberOfBytesToRead,
                      LPDWORD numberOfBytesRead);
BOOL FtpPutFileW(HINTERNET connect, LPCWSTR localFile, LPCWSTR newRemoteFile, DWORD flags,
                 DWORD_PTR context);
BOOL FtpCreateDirectoryW(HINTERNET connect, LPCWSTR directory);
BOOL FtpRemoveDirectoryW(HINTERNET connect, LPCWSTR directory);
BOOL FtpRenameFileW(HINTERNET connect, LPCWSTR existing, LPCWSTR newName);
BOOL FtpDeleteFileW(HINTERNET connect, LPCWSTR fileName);
// The connection's current folder on the server (PWD), in the ANSI code page
// like names. *currentDirectoryLength is in characters: on success the
// length without the terminating zero; a too small buffer fails with
// ERROR_INSUFFICIENT_BUFFER and the size needed, zero included.
BOOL FtpGetCurrentDirectoryW(HINTERNET connect, LPWSTR currentDirectory,
                             LPDWORD currentDirectoryLength);
// Changes the connection's current folder on the server (CWD).
BOOL FtpSetCurrentDirectoryW(HINTERNET connect, LPCWSTR directory);
// Sends one command of the caller's (in the ANSI code page, like names).
// expectResponse FALSE: TRUE when the server completes it (a 2xx or 3xx
// reply); the reply's text is then in InternetGetLastResponseInfoW.
// expectResponse TRUE: the command answers on a data connection (LIST,
// NLST, ...), opened in passive mode with the transfer type of flags;
// *ftpCommand receives a handle read with InternetReadFile and closed with
// InternetCloseHandle, which occupies the connection like a download.
BOOL FtpCommandW(HINTERNET connect, BOOL expectResponse, DWORD flags, LPCWSTR command,
                 DWORD_PTR context, HINTERNET* ftpCommand);
BOOL InternetCloseHandle(HINTERNET handle);

// This layer's extension: explicit TLS (RFC 4217) for every connection that
// InternetConnectW opens below the session handle internet (set before
// connecting). required FALSE: plain FTP, as without the call. required
// TRUE: after the greeting "AUTH TLS", the handshake and the server's
// verification come before anything else is sent (the login included);
// after the login "PBSZ 0" and "PROT P", and every data connection is
// protected, resuming the control connection's TLS session. caFile (PEM,
// trusted besides the system store) and fingerprint ("sha256:" and hex: the
// server's certificate must be exactly that one) may be null or empty.
// InternetConnectW then fails with ERROR_FTP_TLS_NOT_OFFERED (no AUTH TLS),
// ERROR_INTERNET_SEC_CERT_CN_INVALID (another host's certificate),
// ERROR_INTERNET_SEC_CERT_DATE_INVALID (expired or not yet valid),
// ERROR_INTERNET_INVALID_CA (no trusted issuer), ERROR_INTERNET_SEC_INVALID_CERT
// (not the pinned certificate), ERROR_INTERNET_SECURITY_CHANNEL_ERROR (the
// handshake failed, or the server refuses PBSZ/PROT) or ERROR_FILE_NOT_FOUND
// (caFile holds no certificate); a malformed fingerprint fails this call
// with ERROR_INVALID_PARAMETER. A data connection whose TLS fails ends its
// transfer with ERROR_INTERNET_SECURITY_CHANNEL_ERROR. A data connection that
// the server closes without TLS close_notify ends its data only where the
// server's final reply confirms the transfer.
struct FTP_TLS_OPTIONS {
  BOOL required;
  LPCWSTR caFile;
  LPCWSTR fingerprint;
};
BOOL FtpSetTlsOptionsW(HINTERNET internet, const FTP_TLS_OPTIONS* options);
// This layer's extension: how InternetConnectW below the session handle
// meets a server at its connection limit (see above). wait TRUE, the
// default: asked again until one reply deadline has passed. wait FALSE:
// fails at once with ERROR_FTP_CONNECTION_LIMIT, so that a caller that
// counts its own connections can queue for one of them instead.
BOOL FtpSetLimitWaitW(HINTERNET internet, BOOL wait);
// Copies the thread's last server reply text. *bufferLength is in characters;
// a too small buffer fails with ERROR_INSUFFICIENT_BUFFER and the size needed.
BOOL InternetGetLastResponseInfoW(LPDWORD error, LPWSTR buffer, LPDWORD bufferLength);
