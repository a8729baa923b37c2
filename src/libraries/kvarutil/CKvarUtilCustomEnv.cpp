// SPDX-License-Identifier: MIT
#include "kvarutil/CKvarUtilCustomEnv.h"

#include <tinyxml2.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kvarutil/internal/c_str_internal.h"
#include "kvarutil/internal/c_str_search_internal.h"
#include "kvarutil/internal/regular_file_internal.h"

namespace {

constexpr const char *kThinClientVariable = "BRENMOOR_KVAR_THINCLIENT_ENV";
constexpr const char *kCustomEnvVariable = "BRENMOOR_KVAR_CUSTOM_ENV";

// A value whose references keep bringing in new references (a variable that refers to itself) must
// end: expansion stops after this many substitutions or once the value has grown past this size.
constexpr int kMaxSubstitutions = 256;
constexpr size_t kMaxExpandedBytes = 1 << 20;

// Byte offsets at which the characters of a UTF-8 text start (lead-byte rule), plus the text's end.
std::vector<size_t> character_starts(const std::string &text) {
  std::vector<size_t> starts;
  size_t at = 0;
  while (at < text.size()) {
    starts.push_back(at);
    at += kvarutil_str::sequence_length(static_cast<unsigned char>(text[at]));
  }
  starts.push_back(text.size());
  return starts;
}

// Character position of the first `what` at or after character `from`, or -1 (exact comparison);
// `starts` are the character starts of `text`.
long find_from(const std::string &text, const std::vector<size_t> &starts, const std::string &what,
               long from) {
  const long count = static_cast<long>(starts.size()) - 1;
  for (long p = from < 0 ? 0 : from; p < count; ++p) {
    if (text.compare(starts[p], what.size(), what) == 0) return p;
  }
  return -1;
}

// Replaces "$NAME" references by the variables' values. Positions count characters; after each step
// the search resumes one character after the reference just handled, in the value as it now is.
std::string expand_references(std::string value) {
  std::vector<size_t> starts = character_starts(value);
  long p = find_from(value, starts, "$", 0);
  int substitutions = 0;
  while (p >= 0) {
    const long count = static_cast<long>(starts.size()) - 1;
    if (p + 1 >= count) break;  // a trailing "$" stays
    const size_t begin = starts[p];
    const size_t slash = value.find('/', begin + 1);
    const std::string token =
        value.substr(begin, slash == std::string::npos ? std::string::npos : slash - begin);
    const std::string name = token.substr(1);
    // No variable's name holds "=": the lookup would otherwise match the variable named by the part
    // before it ("$A=B" would give the rest of A's value).
    const char *replacement =
        name.find('=') == std::string::npos ? std::getenv(name.c_str()) : nullptr;
    if (replacement != nullptr) {
      const size_t at = starts[find_from(value, starts, token, 0)];
      value.replace(at, token.size(), replacement);
      starts = character_starts(value);
      if (++substitutions >= kMaxSubstitutions || value.size() > kMaxExpandedBytes) break;
    } else {
      std::printf("Environment variable %s could not be found\n", name.c_str());
    }
    if (value.empty() || static_cast<long>(starts.size()) - 1 <= p) break;
    p = find_from(value, starts, "$", p + 1);
  }
  return value;
}

// The character data that starts a "STRING" element, or null when its first content is not text.
const char *string_text(const tinyxml2::XMLElement *element) {
  const tinyxml2::XMLNode *first = element->FirstChild();
  if (first == nullptr || first->ToText() == nullptr) return nullptr;
  return first->Value();
}

bool attribute_is(const tinyxml2::XMLElement *element, const char *name, const char *want) {
  const char *value = element->Attribute(name);
  return value != nullptr && std::string(value) == want;
}

}  // namespace

CKvarUtilCustomEnv::CKvarUtilCustomEnv()
    : mPlatform("Mac"),
      mbLoaded(false),
      mbLoadPending(true),
      mbThinClient(false),
      mLoadStatus(-1),
      mXmlDoc(new tinyxml2::XMLDocument(true, tinyxml2::PRESERVE_WHITESPACE)) {}

// Leaves the fields reading as "no custom-environment file" rather than naming a freed document.
CKvarUtilCustomEnv::~CKvarUtilCustomEnv() {
  delete mXmlDoc;
  mXmlDoc = nullptr;
  mbLoaded = false;
  mbLoadPending = false;
  mbThinClient = false;
  mLoadStatus = 1;
}

int CKvarUtilCustomEnv::loadConfigFile() {
  if (mXmlDoc == nullptr) return mLoadStatus;  // destroyed: no file is ever loaded again
  mbLoadPending = false;
  if (mbLoaded) {
    mXmlDoc->Clear();
    mbLoaded = false;
    mbThinClient = false;
    mLoadStatus = -1;
  }
  const char *thin = std::getenv(kThinClientVariable);
  const char *custom = std::getenv(kCustomEnvVariable);
  const bool fromThinClient = thin != nullptr;
  const char *path = fromThinClient ? thin : custom;
  int status = 1;
  if (path != nullptr) {
    const int failure = fromThinClient ? 2 : 3;
    status = failure;
    if (FILE *file = kvarutil_internal::open_regular_file(path)) {
      const tinyxml2::XMLError error = mXmlDoc->LoadFile(file);
      std::fclose(file);
      if (error == tinyxml2::XML_SUCCESS && mXmlDoc->ErrorID() == tinyxml2::XML_SUCCESS) {
        mbThinClient = fromThinClient;
        mbLoaded = true;
        status = 0;
      } else {
        mXmlDoc->Clear();
      }
    }
  }
  mLoadStatus = status;
  return status;
}

TStr CKvarUtilCustomEnv::getStringValue(const TStr &key) {
  if (key.isEmpty()) return TStr("");
  if (mbLoadPending) loadConfigFile();
  if (!mbLoaded) return TStr("");
  const char *wanted = key.toUtf8();
  const std::string wantedKey = wanted != nullptr ? wanted : "";
  const std::string platform = kvarutil_str::string_of(mPlatform.handle());
  std::string value;
  const tinyxml2::XMLElement *root = mXmlDoc->FirstChildElement("KVARCUSTOMENV");
  const tinyxml2::XMLElement *block =
      root != nullptr ? root->FirstChildElement("PLATFORM") : nullptr;
  for (; block != nullptr; block = block->NextSiblingElement()) {
    if (!attribute_is(block, "OS", platform.c_str())) continue;
    for (const tinyxml2::XMLElement *entry = block->FirstChildElement("KEY"); entry != nullptr;
         entry = entry->NextSiblingElement()) {
      if (!attribute_is(entry, "ID", wantedKey.c_str())) continue;
      const tinyxml2::XMLElement *text = entry->FirstChildElement("STRING");
      if (text == nullptr) continue;
      if (const char *found = string_text(text)) value = found;
      break;
    }
  }
  if (!value.empty()) value = expand_references(value);
  return TStr(value.c_str());
}

int CKvarUtilCustomEnv::findString(const TStr &text, const TStr &pattern, int start) {
  using kvarutil_str::character_end;
  if (text.isEmpty() || pattern.isEmpty()) return -1;
  const std::string haystack = text.toUtf8();
  const std::string needle = pattern.toUtf8();
  const int64_t textLength = kvarutil_str::utf8_walk(haystack.c_str(), INT64_MAX, nullptr);
  const int64_t patternLength = kvarutil_str::utf8_walk(needle.c_str(), INT64_MAX, nullptr);
  if (start > textLength || patternLength > textLength) return -1;
  // A match is an occurrence of the needle's bytes that starts where a character does and spans
  // the needle's characters: its last one ends with the occurrence, unless that character runs
  // past the needle's end (bytes that are not UTF-8), which only the text's end cuts off as well.
  const size_t last =
      kvarutil_str::walk(needle.c_str(), static_cast<uint64_t>(patternLength) - 1).offset;
  const bool lastEnds =
      last + kvarutil_str::sequence_length(static_cast<unsigned char>(needle[last])) == needle.size();
  const kvarutil_str::TextSearch search(needle.data(), needle.size());
  kvarutil_str::Walk at = kvarutil_str::walk(haystack.c_str(), start < 0 ? 0 : start);
  while (const char *hit = search.in(haystack.c_str() + at.offset)) {
    const size_t offset = static_cast<size_t>(hit - haystack.c_str());
    for (; at.offset < offset; ++at.walked) at.offset = character_end(haystack.c_str(), at.offset);
    if (at.offset != offset) continue;  // the occurrence starts inside a character
    if (lastEnds || offset + needle.size() == haystack.size()) return static_cast<int>(at.walked);
    at.offset = character_end(haystack.c_str(), at.offset);
    ++at.walked;
  }
  return -1;
}
