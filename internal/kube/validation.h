// Kubernetes name rules. Each returns the list of what is wrong with the
// value, in Kubernetes' words; an empty list means the value is fine.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvo::kube {

inline constexpr std::size_t kDNS1123LabelMaxLength = 63;
inline constexpr std::size_t kDNS1123SubdomainMaxLength = 253;
inline constexpr std::size_t kLabelValueMaxLength = 63;
inline constexpr std::size_t kQualifiedNameMaxLength = 63;

// 1 to 63 lower-case letters, digits and '-', starting and ending alphanumeric.
std::vector<std::string> isDNS1123Label(std::string_view value);
// At most 253 characters of dot-separated DNS-1123 labels.
std::vector<std::string> isDNS1123Subdomain(std::string_view value);
// An optional DNS-1123 subdomain prefix and "/", then a name of at most 63
// characters (label keys and other qualified names).
std::vector<std::string> isQualifiedName(std::string_view value);
// Empty, or at most 63 characters as in a qualified name's name part.
std::vector<std::string> isValidLabelValue(std::string_view value);

// "must be no more than N characters".
std::string maxLenError(std::size_t n);
// msg, the examples and the pattern as Kubernetes writes them:
// "<msg> (e.g. 'a',  or 'b', regex used for validation is '<re>')".
std::string regexError(std::string_view msg, std::string_view re, const std::vector<std::string>& examples);

}  // namespace kelvo::kube
