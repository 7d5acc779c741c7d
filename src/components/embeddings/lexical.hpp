// trevik-lexical, the built-in default embedding model: a lexical embedder
// whose term weights are learnt from the repository's own chunks. It finds
// code by the words of its identifiers, comments and paths; it is not a
// neural model and knows no synonyms.
//
// A text is split into identifier sub-tokens (at "_", at camelCase and at
// letter/digit boundaries) and ASCII lower-cased. Sub-tokens of one
// character, of digits only, and English and code-keyword stop words are
// dropped; the rest are stemmed (plurals, -ing, -ed, -er, a final e), so
// "signed" and "signing" are one term. Since revision 3 words of quantity
// and restriction ("only", "most", "each", "all") and "function" are terms,
// not stop words, and "-er" is cut only from a stem of Porter's measure 2 or
// more ("container" meets "contain", while "newer", "header" and "pointer"
// stay apart from "new", "head" and "point"); revisions 1 and 2 read the
// longer stop list and cut every "-er" after four letters. Since revision 4
// "than" is a term too, and "-ness" is cut from a word of eight letters or
// more ("uniqueness" meets "unique"). An identifier of several
// sub-tokens is also a term of its own, written without separators, so
// parse_config and parseConfig match each other exactly.
//
// Once fit() has learnt the chunk count N, the mean chunk length in terms and
// each term's document frequency df, a chunk's term weighs as in BM25 (k1
// 1.2, b 0.75): idf × tf (k1 + 1) / (tf + k1 (1 − b + b × length / mean
// length)), idf = ln(1 + (N − df + 0.5) / (df + 0.5)). The weights are added
// with a sign to one of LEXICAL_DIMENSIONS − 1 coordinates chosen by a fixed
// 64-bit hash of the term and scaled by a bound learnt from the longest
// chunk, and the last coordinate pads the vector to length 1: every chunk
// vector has one length, so the cosine of a query and a chunk ranks chunks as
// their BM25 score does (up to hash collisions). A query weighs each term by
// its count and is L2-normalised with a zero last coordinate. A model that
// has learnt nothing gives chunks (1 + ln count) per term, L2-normalised. A
// text without terms gives the zero vector. Vectors never change between
// builds or machines for the same learnt state.
//
// Hash collisions blur the cosine's ranking of chunks that share no rare
// term with the query; score_texts() gives the exact score the vectors
// approximate (Σ over the query's distinct terms of count × the chunk's BM25
// weight), once statistics are learnt, for a search to re-order its nearest
// rows by (since revision 11 fused with a second ranking, see below).
//
// Since revision 2 a chunk also holds, as terms of their own, the names its
// lines declare: the identifier after a declaring word ("def rmtree", "class
// ArrayDeque", "func (t *Transport) RoundTrip", "type Server struct"), or the
// identifier before "(" on a line of type and modifier words that does not
// end with ";" ("static final int tableSizeFor(int cap) {"), lower-cased
// without "_". A query asks for such a name for each identifier that follows
// a declaring word, reads as an identifier (an inner "_", a lower-case
// letter before an upper-case one, letters and digits mixed) or stands
// alone, so "def rmtree" and "tableSizeFor" rank the definition above the
// chunks that call it, while the words of a question add nothing. Declared
// names do not count in a chunk's length.
//
// Since revision 5 a chunk's length counts its terms only, not the
// separator-free identifier terms, so code written in compound identifiers
// is not held longer than prose of the same words; a declared name weighs
// as in a chunk of mean length, whatever the chunk's own length; and a query
// that is only a name, or a declaring word and a name, asks for the name as
// often as the name gives terms (its parts and its separator-free term), so
// that the definition is not outranked by a one-line call of the name.
//
// Since revision 6 a declared name keeps its leading "_" (its inner ones
// still go): a private "_rmtree" is no longer the "rmtree" that "def
// rmtree" asks for, while "_delete_recursive" still meets
// "_deleteRecursive".
//
// Since revision 7 a chunk also declares the identifier that starts a line
// at column 0 before "(", on a line that does not end with ";", when the
// line above holds type and modifier words only: the C definition written
// with its return type on a line of its own ("static void *\nsysmalloc
// (INTERNAL_SIZE_T nb, mstate av)"), which declared nothing before. And
// "struct", "union" or "enum" declares the name after it only where
// nothing, "{", ":", "<", "(" or ";" follows the name: "struct obstack *h"
// and "struct stat st" use a type, and a definition line that takes such a
// parameter declares its function, no longer the parameter's type. A
// "#define" line declares its macro ("# define" with blanks, as a comment
// may begin, only a macro that takes arguments or is written in capitals).
//
// Since revision 8 a C++ definition line declares its name through scopes:
// "std::string FilePath::Normalize() {" and "Foo::Foo(int x)" declare
// Normalize and Foo, where revision 7 let no ":" stand among the type
// words; a qualified name alone ("std::sort(") is still a call. And a
// macro between "class" or "struct" and the name ("class GTEST_API_
// UnitTest {") is passed over: the name after it is declared.
//
// Since revision 9 a declared name may hold "$", as JavaScript and
// TypeScript names do: "export class $ZodRegistry<T> {" and "function
// $constructor(" declare "$zodregistry" and "$constructor", which a query
// "class $ZodRegistry" asks for, where revision 8 declared nothing after a
// declaring word followed by "$" and asked for "zodregistry".
//
// Since revision 10 a lone "s" after two capitals or more is a plural's:
// "URLs", "IDs" and "APIs" give "url", "id" and "api", where revision 9
// split them into "ur" and "ls", "i" and "ds". And a declaring
// word inside a string or after a comment opens on the line declares
// nothing: errorf("bad interface encoding") and "x = 1  # def helper"
// declared "encoding" and "helper" under revision 9.
//
// Since revision 11 the model also learns the document frequency of each
// kept sub-token as written (lower-cased, not stemmed), which adds nothing
// to a vector, and score_texts() ranks the texts twice, by the exact score
// over the stemmed terms and by the same BM25 over the query's distinct
// words as written, and fuses the two ranks (the second weighing half):
// stems join "checked" and "check", "elements" and "element", which a
// question in prose needs to meet the code, but merge a rare word into a
// common one, so that the chunk holding the very word the question uses
// sank among the many holding its stem. A query that is only a name, or a
// declaring word and a name, is scored as before: its declared name finds
// the definition, which the second ranking would blur. Its scores order the
// texts of one call; they are not comparable between calls. Its vectors are
// revision 10's.
//
// Since revision 12 the example in a doc comment gives its chunk no terms,
// no declared names and no length: the comment lines from a fence that opens
// an example ("/// ```", " * ```js", "# ```") to the fence that closes it,
// or to the first line that is not a comment. An example shows how code
// elsewhere calls the item (let mut v = vec![...]; assert_eq!(...)): its
// words are those of other items and of made-up values, which made a
// chunk of a long documented item longer and lent it the words of the
// calls it shows. A query is read whole.
//
// Since revision 13 a short form that code writes for a word is that word's
// term: "len", "buf", "str", "expr", "ctx", "args" and some thirty others
// stem as "length", "buffer", "string", "expression", "context" and
// "arguments" do (the table is in the implementation), so that code written
// in short forms meets a question that spells the words out, and the other
// way round; the words as written stay apart. And "once" is a term, as
// "only" and "each" are since revision 3. Also since revision 13
// score_texts() reads a chunk that holds several definitions side by side
// (small ones cut as one chunk, or a window over several) as those
// definitions too: each line that declares a name at the least indentation
// of such lines starts one, with the comment and decorator lines directly
// above it, and each is scored alone after the chunk's header. On both
// rankings the chunk's score moves halfway from its own towards its best
// definition's: taken whole, a chunk weighs its words by the length of all
// its definitions, so a small definition that answers a question ranked
// below a longer chunk that only calls it. Vectors and the learnt state do
// not depend on it.
//
// Since revision 14 "environ" and "cert" are short forms too, of
// "environment" and "certificate": os.environ and a list of certs meet a
// question about the environment or certificates.
//
// Since revision 15 the licence notice that a chunk's code opens with gives
// the chunk no terms, no declared names and no length: in the comment at the
// head of the code, the lines from the first that names the copyright
// ("Copyright (C) ...", "SPDX-License-Identifier") to the comment's end (a
// description above that line keeps its words). Every file of a code base
// carries the same notice, so its words tell no chunk apart, while it made
// the first chunk of each file a hundred terms or more longer than its
// code, so that a definition near the top of a file weighed its words less
// than one further down. A query is read whole. Also since revision 15
// score_texts() saturates a term's frequency more slowly than the vectors
// do (k1 1.6, not 1.2): a chunk that repeats a word of the question
// throughout, as code repeats the variable or type it is about, ranks above
// one that names it once beside a commoner word. Vectors are unchanged by
// it.
//
// Since revision 16 "whether" is a stop word, as "if" is: a question asks
// "whether" something holds as a comment says "whether" it is checked, so
// the word tells nothing of what either is about, while its rarity in code
// made it weigh as much as the words that do. And for a query that asks
// for no declared name, score_texts() adds half the score over the words as
// written to the score over the stemmed terms instead of fusing their
// ranks: a rank keeps no margin, so a chunk that led the stemmed ranking
// far ahead fell behind one ranked second on both.
//
// Since revision 17 a noun in "-ation" or "-ization" has its verb's stem, as
// Porter's stemmer reads it where the stem before the suffix has a measure
// of 1 or more: "collation", "collated" and "collate" are one term, as are
// "normalization" and "normalized", "validation" and "validate", while
// "nation", "station" and "creation" stay whole. Code names the action by
// its verb (collate, validate_input) where a question names it by the noun,
// and the other way round.
//
// Since revision 18 "-ment" is cut from a stem of measure 2 or more, after
// the other suffixes, as Porter's step 4 cuts it: "adjustment" meets
// "adjusted" and "management" meets "managed", while "comment", "element",
// "increment" and "document" stay whole.
//
// Since revision 19 more short forms are their words' terms: "char",
// "fmt", "conn", "hdr", "sep", "cmp", "lang", "calc", "sym", "tok", "lit",
// "ident" and "mant" stem as "character", "format", "connection", "header",
// "separator", "compare", "language", "calculate", "symbol", "token",
// "literal", "identifier" and "mantissa" do.
//
// Since revision 20 the keywords of common programming languages ("def",
// "return", "self", "import", "package", "public", "static", "null", "none"
// and fourteen others), stop words before, are terms that do not count in a
// text's length: the document frequency learnt from the repository weighs
// each, near nothing where code writes it everywhere, while a question's
// "package", "import" or "private" meets the code and the comments that
// name it; and a chunk is not held longer for its syntax than for its words.
//
// Since revision 21 "-er" is no longer cut: "consumer", "formatter",
// "container", "decoder" and "listener" are terms of their own, apart from
// "consume", "format", "contain", "decode" and "listen". Code names a thing
// by the agent noun (a Consumer, fmt::Formatter, a decoder struct) and what
// is done by the verb, and a question keeps them apart as well: the cut
// merged a rare verb into the common noun of a code base's type (a
// question's "consume the next element" met every "consumer" of an
// iterator library), or left a stem that met neither ("formatt"). The short
// forms follow their words ("param" is "parameter", "char" is
// "character").
//
// Since revision 22 a final "e" stays after a stem of one vowel-consonant
// sequence that ends in a consonant, a vowel and a consonant (Porter's
// rule), and "-ing" and "-ed" give such a stem its "e" back: "time",
// "timing" and "timed" are "time", apart from "tim"; "state" is apart from
// "stat", "mode" from "mod", "code" from "cod", "note" from "not", "node"
// from "nod" and "core" from "cor", where revision 21 cut every final "e"
// after three letters and merged each word with its short neighbour (the
// "stat" of a C file system, the "mod" of every Rust module) at the
// commoner word's weight. "parse" and "create" still lose it, as their
// "-ed" and "-ing" forms do.
//
// Since revision 23 the English stop words of a chunk count half a term
// each in its length (they are still no terms, and a query's length is not
// used): a chunk that explains in full sentences (a module's overview, a
// class comment, a long note above a function) says more in as many terms
// than code does, and matched a question's words as strongly as a short
// function that does what the question asks.
//
// Since revision 24 a name declared after a word that declares a type
// ("class", "struct", "interface", "enum", "trait", "type", "record",
// "object", "protocol", "union", "typedef") is also a declared type name, a
// term of its own, which a query asks for where its name follows such a
// word: "class FileHandler" finds the class before its constructors, which
// declare the same name (and whose doc comments name the class again), and
// "struct stat" the struct before the function stat(). A name asked for
// alone, or after "def" or "func", is read as before.
//
// The state (state(), with_state()) is N, the mean length, the bound and the
// document frequency of every term held by two chunks or more, keyed by the
// term's hash; a term it lacks counts as held by one chunk.
//
// Threads: a model is immutable; every call may run on any thread.
// embed_texts and fit spread a long list over several threads.
// Errors: with_state raises EmbeddingError for bytes that are not a state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/embeddings.hpp"

namespace trevik::embeddings {

inline constexpr std::size_t LEXICAL_DIMENSIONS = 2048;
// The revision a model is made in by default; revisions 1 (terms only, no
// declared names), 2 (the earlier stop list and stemmer), 3 ("than" a stop
// word, "-ness" kept), 4 (identifier terms counted in a chunk's length,
// declared names normalised by it), 5 (a declared name's leading "_"
// dropped), 6 (no name declared below its return type), 7 (no scope
// among the type words before a name), 8 (no "$" in a declared name), 9
// (capitals split before a plural "s", names declared in strings and
// comments), 10 (the stemmed terms alone scored), 11 (the examples of
// doc comments read as words), 12 (short forms apart from the words they
// stand for, "once" a stop word), 13 ("environ" and "cert" apart from
// "environment" and "certificate"), 14 (licence notices read as words) and
// 15 ("whether" a term, the two rankings of score_texts() fused by rank)
// 16 (a noun in "-ation" apart from its verb), 17 ("-ment" kept) and 18
// ("char", "fmt" and eleven other short forms apart from their words),
// 19 (keywords stop words), 20 ("-er" cut from a stem of measure 2 or
// more), 21 (every final "e" cut after three letters), 22 (stop words
// outside a chunk's length) and 23 (no declared type names) are still
// reproduced for the tables they wrote.
inline constexpr int LEXICAL_REVISION = 24;
// Sub-tokens read per text; a longer text counts as oversized and only its
// first LEXICAL_MAX_SUB_TOKENS sub-tokens shape its vector.
inline constexpr std::size_t LEXICAL_MAX_SUB_TOKENS = 4096;

class LexicalModel : public EmbeddingModel {
 public:
  // A model of `revision` (1 to LEXICAL_REVISION) that has learnt nothing.
  LexicalModel(std::string query_prefix, std::string doc_prefix, int revision = LEXICAL_REVISION);

  std::pair<std::string, std::string> identity() const override;
  std::pair<std::string, std::string> prefixes() const override;
  std::vector<Vector> embed_texts(const std::vector<std::string>& texts) const override;
  Vector embed_query(std::string_view text) const override;
  std::size_t count_oversized(const std::vector<std::string>& texts) const override;
  std::optional<std::string> prefix_warning() const override;

  bool learns_from_chunks() const override { return true; }
  ModelPtr fit(const std::vector<std::string>& texts) const override;
  // A text's term counts and length, which a model of the same revision and
  // document prefix takes in place of reading the text.
  TextReadingPtr read_ahead(std::string_view text) const override;
  // Reads each text's terms once (or takes them from its reading) for
  // learning and embedding, and builds each vector sparse.
  std::pair<ModelPtr, std::vector<SparseVector>> fit_and_embed(
      const std::vector<std::string>& texts, std::vector<TextReadingPtr> readings) const override;
  std::string state() const override;
  ModelPtr with_state(std::string_view state) const override;
  std::optional<std::vector<double>> score_texts(std::string_view query,
                                                 const std::vector<std::string>& texts) const override;

  // The learnt statistics (defined in the implementation).
  struct Stats;

 private:
  LexicalModel(std::string query_prefix, std::string doc_prefix, int revision,
               std::shared_ptr<const Stats> stats);
  Vector embed(std::string_view prefix, std::string_view text, bool query) const;
  // A learnt copy and, when `vectors` is given, every text's vector under it;
  // `readings` as fit_and_embed takes them.
  ModelPtr learn(const std::vector<std::string>& texts, std::vector<SparseVector>* vectors,
                 std::vector<TextReadingPtr> readings) const;

  std::string query_prefix_;
  std::string doc_prefix_;
  int revision_;
  std::shared_ptr<const Stats> stats_;  // null: nothing learnt
};

// The terms of a text in order, as a model of `revision` reads them (the
// separator-free identifier terms follow their identifier's last sub-token).
std::vector<std::string> lexical_terms(std::string_view text, int revision = LEXICAL_REVISION);

// The stem of one lower-case word, as a model of `revision` cuts it.
std::string lexical_stem(std::string_view word, int revision = LEXICAL_REVISION);

}  // namespace trevik::embeddings
