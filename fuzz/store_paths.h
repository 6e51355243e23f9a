// The two paths of a change, side by side: a change that rewrites one
// account's element alone (CascadeDocument::loadAccount on a text of the
// plain form) and one that parses and prints the whole document must leave
// the same document and give the same answers. Shared by the store-file fuzz
// target and the document's tests; needs the test seams (TARN_TEST_SEAMS).
#pragma once

#include <string>
#include <vector>

namespace tarn {
namespace fuzz {

// What one operation gave: its statuses and outputs, and the store's document
// after it as TinyXML prints a parse of the file's opened text ("no file",
// "does not open", "refused by the markup scan" or "does not parse" else).
struct Outcome {
    std::string operation;
    std::string answer;
    std::string document;
};

// Runs every operation of the store functions (sets, removals and reads of
// both kinds, each for a new and for a stored feature; the whole-table
// replacements) for each of `users`, and the engine's requests for the
// calling account, each on a fresh copy of `sealed` written as the store
// file, with the change of one account alone for every text or for none
// (CascadeDocument::setAccountAloneFrom; put back afterwards). The caller
// holds no store lock; the store folder is set. `withEngine`: the engine's
// requests too (a caller whose engine clean-up timer may fire between two
// runs leaves them out: it would change one run's file and not the other's).
std::vector<Outcome> outcomesOf(const std::string& sealed, const std::vector<std::string>& users, bool splicing,
                                bool withEngine);

// The names of the first `count` children of the root with an ID, as the
// document's parse gives them; "" for a text that the markup scan refuses or
// that does not parse.
std::vector<std::string> accountsOf(const std::string& text, std::size_t count);

} // namespace fuzz
} // namespace tarn
