// What the completion scripts' hidden `vorl __complete` answers. The scripts
// decide which kind of word is wanted (from the command tree they were
// generated from); this side knows where the words come from: the local
// configuration, one short listing request to the server in use, and the
// tunnel daemon on loopback.
//
// A completion request must never get in the way of the shell: it asks
// nothing, reports no error, writes no file and gives up (answering nothing)
// once kRequestLimit has passed.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "api/types.h"
#include "daemon/state.h"

namespace vorl::cmd::complete {

/// The whole time one request to the server or the daemon may take.
inline constexpr std::chrono::milliseconds kRequestLimit{1000};

/// The words a shell may be handed: those starting with `prefix`, sorted,
/// without duplicates, and without any word that is empty or holds white
/// space, control characters or shell syntax (quotes, $, `, ;, &, |,
/// redirections, brackets, globs, ! and #). Names come from servers: such a
/// word would split into several candidates, reach the terminal as a
/// control sequence, or land on the user's command line as shell code.
std::vector<std::string> Offerable(std::vector<std::string> words, std::string_view prefix);

/// The names of the vorls of a listing.
std::vector<std::string> VorlNames(const std::vector<api::Vorl>& vorls);

/// `vorl cp`'s words: for a word that is still a vorl name being typed,
/// each name followed by ":" (only names of two or more characters, since
/// a shorter one would read as a local path). A word that is already a
/// remote path, or clearly a local one ("/", "./", "../", "~" or any "/"
/// before a colon), gets nothing here: the shell's own file names cover it.
std::vector<std::string> CopyPathWords(const std::vector<std::string>& names, std::string_view word);

/// True when `word` already settles whether it is local or remote, so no
/// vorl name needs to be looked up for it.
bool CopyWordIsSettled(std::string_view word);

/// The ports the daemon lists for the vorl given as `vorl` (its name,
/// display name or id), only from `server` when that is not empty; in the
/// daemon's order.
std::vector<std::string> DaemonPorts(const std::vector<daemon::VorlEntry>& entries, std::string_view vorl,
                                     std::string_view server);

/// The editors `vorl enter --editor` opens.
std::vector<std::string> Editors();

}  // namespace vorl::cmd::complete
