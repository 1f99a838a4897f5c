// The kubeconfig files kubectl refuses, with its words, and some it accepts:
// the reader's tests hold ours to them, and the peer test (POSIX systems,
// where kubectl runs) holds kubectl to them.
#pragma once

#include <string>

namespace kelvo::kube::kubeconfig_cases {

// A file kubectl refuses is refused with kubectl's message: the Go decoder's
// words for a value of the wrong type (innermost struct, the field's path of
// keys, the Go type), base64 errors of data fields, and the version and kind
// checks. The peer test holds kubectl to each row where kubectl runs.
struct Refused {
  const char* name;
  std::string text;
  std::string message;
};

inline const Refused kRefused[] = {
    {"serverList", "clusters:\n- name: c\n  cluster: {server: [1,2]}\n",
     "json: cannot unmarshal array into Go struct field Cluster.clusters.cluster.server of type string"},
    {"argsText", "users:\n- name: u\n  user:\n    exec: {command: kelvo, args: \"x\"}\n",
     "json: cannot unmarshal string into Go struct field ExecConfig.users.user.exec.args of type []string"},
    {"commandNumber", "users:\n- name: u\n  user:\n    exec: {command: 5}\n",
     "json: cannot unmarshal number into Go struct field ExecConfig.users.user.exec.command of type string"},
    {"kindMisspelt", "apiVersion: v1\nkind: Oonfig\n",
     "no kind \"Oonfig\" is registered for version \"v1\" in scheme "
     "\"k8s.io/client-go/tools/clientcmd/api/latest/latest.go:50\""},
    {"otherVersion", "apiVersion: v2\n",
     "no kind \"Config\" is registered for version \"v2\" in scheme "
     "\"k8s.io/client-go/tools/clientcmd/api/latest/latest.go:50\""},
    {"groupVersion", "apiVersion: kelvo.dev/v1\nkind: Config\n",
     "no kind \"Config\" is registered for version \"kelvo.dev/v1\" in scheme "
     "\"k8s.io/client-go/tools/clientcmd/api/latest/latest.go:50\""},
    {"badGroupVersion", "apiVersion: a/b/c\n", "unexpected GroupVersion string: a/b/c"},
    {"kindNumber", "apiVersion: v1\nkind: 5\n",
     "couldn't get version/kind; json parse error: json: cannot unmarshal number into Go struct field .kind of "
     "type string"},
    {"topList", "- a\n- b\n",
     "couldn't get version/kind; json parse error: json: cannot unmarshal array into Go value of type struct { "
     "APIVersion string \"json:\\\"apiVersion,omitempty\\\"\"; Kind string \"json:\\\"kind,omitempty\\\"\" }"},
    {"clustersNumber", "clusters: 5\n",
     "json: cannot unmarshal number into Go struct field Config.clusters of type []v1.NamedCluster"},
    {"contextEntries", "contexts: [1, 2]\n",
     "json: cannot unmarshal number into Go struct field Config.contexts of type v1.NamedContext"},
    {"usersMap", "users: {a: b}\n",
     "json: cannot unmarshal object into Go struct field Config.users of type []v1.NamedAuthInfo"},
    {"currentContextList", "current-context: [a]\n",
     "json: cannot unmarshal array into Go struct field Config.current-context of type string"},
    {"nameYes", "clusters:\n- name: yes\n  cluster: {server: x}\n",
     "json: cannot unmarshal bool into Go struct field NamedCluster.clusters.name of type string"},
    {"colorsText", "preferences: {colors: \"x\"}\n",
     "json: cannot unmarshal string into Go struct field Preferences.preferences.colors of type bool"},
    {"clusterNumber", "clusters:\n- name: c\n  cluster: 5\n",
     "json: cannot unmarshal number into Go struct field NamedCluster.clusters.cluster of type v1.Cluster"},
    {"envText", "users:\n- name: u\n  user:\n    exec: {command: k, env: \"x\"}\n",
     "json: cannot unmarshal string into Go struct field ExecConfig.users.user.exec.env of type []v1.ExecEnvVar"},
    {"interactiveModeNumber", "users:\n- name: u\n  user:\n    exec: {command: k, interactiveMode: 5}\n",
     "json: cannot unmarshal number into Go struct field ExecConfig.users.user.exec.interactiveMode of type "
     "v1.ExecInteractiveMode"},
    {"providerConfigValue", "users:\n- name: u\n  user: {auth-provider: {name: x, config: {a: 1}}}\n",
     "json: cannot unmarshal number into Go struct field AuthProviderConfig.users.user.auth-provider.config of type "
     "string"},
    {"userExtraText", "users:\n- name: u\n  user: {as-user-extra: {a: b}}\n",
     "json: cannot unmarshal string into Go struct field AuthInfo.users.user.as-user-extra of type []string"},
    {"extensionName", "contexts:\n- name: x\n  context: {extensions: [{name: 5, extension: 1}]}\n",
     "json: cannot unmarshal number into Go struct field NamedExtension.contexts.context.extensions.name of type "
     "string"},
    {"caDataNumber", "clusters:\n- name: c\n  cluster: {certificate-authority-data: 5}\n",
     "json: cannot unmarshal number into Go struct field Cluster.clusters.cluster.certificate-authority-data of "
     "type []uint8"},
    {"caDataShortPadding", "clusters:\n- name: c\n  cluster: {certificate-authority-data: \"YWJjZA=\"}\n",
     "illegal base64 data at input byte 7"},
    {"caDataNoPadding", "clusters:\n- name: c\n  cluster: {certificate-authority-data: \"YWJjZA\"}\n",
     "illegal base64 data at input byte 4"},
    {"caDataBadByte", "clusters:\n- name: c\n  cluster: {certificate-authority-data: \"@@@\"}\n",
     "illegal base64 data at input byte 0"},
};

// What kubectl accepts stays accepted: nulls, unknown keys (matched by case),
// either of apiVersion and kind left out, data split over lines, any
// extension content.
inline constexpr const char* kAccepted[] = {
    "apiVersion: v1\n",
    "kind: Config\n",
    "apiVersion: \"\"\nkind: null\n",
    "clusters:\n- name: c\n  cluster: {server: null, Server: 5, other: [1]}\n",
    "clusters:\n- name: c\n  cluster: {certificate-authority-data: \"YWJj\\nZA==\"}\n",
    "extensions: [{name: a, extension: 5}, {name: b, extension: \"s\"}]\n",
};

}  // namespace kelvo::kube::kubeconfig_cases
