// Mapping between local paths, server paths, file identities and the wire form
// of server names.
//
// A partition mirrors its server's whole tree: the server root "/" is the
// partition's local folder (config.localPath). Forms:
//   - server path: UTF-16, begins with "/", "/" is the only separator, never
//     two separators in a row; a directory path used for listing ends in "/".
//   - local path: an absolute path under config.localPath. On Linux the local
//     paths this module builds use "/" (the form the platform layer hands
//     back and the form other code compares as text); it accepts "/" and "\"
//     as separators in the paths it is given.
//   - file identity: the item's path relative to config.localPath, "\"
//     separated, no leading separator. It is an opaque record stored with a
//     placeholder, not a path handed to the file system, so it keeps the
//     same form on every platform.
//   - wire form: the UTF-16 text handed to the FTP functions, which turn it
//     into bytes with the ANSI code page; for config.encoding 65001 it is
//     built so that this conversion yields the UTF-8 bytes of the name.
//
// All functions are pure (ToServerPath also reads the current directory to
// resolve relative paths) and safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>

// Every run of one or more "/" or "\" replaced by the single character
// `replacement`.
std::u16string CollapseSeparators(std::u16string text, char16_t replacement);

// Empty stays empty; otherwise "/" separators, collapsed, with a trailing "/".
std::u16string NormalizeServerDir(std::u16string text);

// Empty stays empty; otherwise "/" separators, collapsed, with a leading "/".
std::u16string NormalizeServerFile(std::u16string text);

// "/" separators, collapsed, with a leading "/"; empty text gives "/".
std::u16string RootedServerPath(std::u16string text);

// The absolute form of a local path: relative paths are resolved against the
// current directory, "/" and "\" are both separators, empty and "." elements
// are dropped and ".." removes the element before it (never above the root).
// The result uses "/" and has no trailing separator ("/" for the root).
// Elements are kept as they are: unlike Windows, Linux names may end in dots
// or blanks.
std::u16string FullLocalPath(std::u16string path);

// The lexical path of `localPath` relative to `configLocalPath` ("/"
// separated, no leading separator; empty when both name the same folder).
// Both are first made absolute with FullLocalPath; elements are compared
// exactly, code unit by code unit. A path outside the partition folder (one
// whose relative form would have to start with "..") counts as lying under
// another root, as a path on another drive does on Windows: the result is then
// the absolute local path itself ("/" + its elements), never a path with "..".
// A placeholder's file identity is this path with separators collapsed to "\".
std::u16string RelativeLocalPath(std::u16string localPath, std::u16string configLocalPath);

// The server path of a local item: RootedServerPath(RelativeLocalPath(...)).
// The partition folder itself gives "/".
std::u16string ToServerPath(std::u16string localPath, std::u16string configLocalPath);

// The text handed to the FTP functions for a server path: for encoding 65001
// its UTF-8 bytes widened as ANSI characters, otherwise the path unchanged.
std::u16string ToWireForm(std::u16string serverPath, std::int32_t encoding);

// The readable text of a name or path as the listing returned it (bytes
// widened from the ANSI code page): back to bytes with the process's
// file-system code page, decoded as UTF-8 for encoding 65001 and with the
// ANSI code page otherwise, then separators collapsed to "/". Invalid UTF-8
// decodes to U+FFFD.
std::u16string DecodeListedName(std::u16string listedName, std::int32_t encoding);

// The code page in which the process's file names travel as bytes: the ANSI
// code page here (the process locale is not a UTF-8 one and the file
// functions use ANSI).
unsigned int FileSystemCodePage();

// The local names of a listed entry.
struct LocalNames {
  std::u16string localPath;        // local root + file identity, "/" separated
  std::u16string parentDirectory;  // localPath without its last element
  std::u16string name;             // the last element of localPath
  std::u16string fileIdentity;     // relative path, "\" separated
};

// The local folder of the partition with "/" separators and a trailing "/".
std::u16string LocalRoot(std::u16string configLocalPath);

// The local names of the entry with server path `serverPath` in the partition
// whose folder is `configLocalPath`. The leading "/" of the server path is not
// part of the identity.
LocalNames ToLocalPath(std::u16string serverPath, std::u16string configLocalPath);

// Longest UTF-8 form of a partition's display name, in bytes.
constexpr std::size_t kPartitionDisplayNameMaxBytes = 259;

// The partition's NAME as the platform shows it: at most 259 bytes in UTF-8;
// a longer name is cut at the last whole character that fits.
std::u16string PartitionDisplayName(std::u16string name);
