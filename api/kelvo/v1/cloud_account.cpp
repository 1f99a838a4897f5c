/*
 * Matches provider names exactly: KeyOnly scans the key-only table, and Executes accepts its hits
 * plus the three cloud-binding names.
 */
#include "api/kelvo/v1/cloud_account.h"

#include <algorithm>
#include <iterator>

namespace kelvo::api::v1 {

bool KeyOnly(std::string_view provider) {
  return std::find(std::begin(KeyOnlyProviders), std::end(KeyOnlyProviders), provider) != std::end(KeyOnlyProviders);
}

bool Executes(std::string_view provider) {
  return KeyOnly(provider) || provider == "AWS" || provider == "GCP" || provider == "Azure";
}

}  // namespace kelvo::api::v1
