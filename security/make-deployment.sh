#!/bin/bash
# Makes the keys, certificates and signed documents of one secure bus
# deployment (DDS Security: authentication, access control, encryption) and a
# Fast DDS XML profile per service that turns it on. See security/README.md.
#
#   security/make-deployment.sh [OPTIONS] DIR [SERVICE[=ROLE[+ROLE...]]...]
#
# SERVICE defaults to "Mebrik_Service Tovrel_Service". Roles (what a service
# may do on the bus):
#   bridge    publish Command, subscribe Telemetry, publish and subscribe
#             Mebrik_Redundancy (the gateways' election)  (default of Mebrik_Service)
#   source    publish Telemetry                          (part of Tovrel_Service's default)
#   consumer  subscribe Command                          (part of Tovrel_Service's default)
#   monitor   subscribe Command and Telemetry
#   none      authenticated, may neither publish nor subscribe
# Tovrel_Service defaults to source+consumer; any other name needs a role.
#
# Options:
#   --prefix PATH  the directory DIR will be installed as on the target
#                  machines (default: DIR itself); the profiles name their files
#                  under it
#   --org NAME     organisation in every certificate subject (default: Mebrik)
#   --days N       validity of the CA, the identities and the permissions
#                  (default: 730)
#
# Writes (private keys mode 0600, nothing else secret):
#   DIR/ca/ca.key, DIR/ca/ca.pem      the deployment's CA (keep ca.key offline)
#   DIR/governance.xml(.p7s)          the domain rules, signed
#   DIR/<service>/key.pem             the service's private key
#   DIR/<service>/cert.pem            its identity certificate
#   DIR/<service>/ca.pem, governance.p7s, permissions.xml(.p7s)
#   DIR/<service>/profile.xml         FASTRTPS_DEFAULT_PROFILES_FILE for it
# Each DIR/<service> directory is complete: copy it to the machine that runs
# the service. Run again on the same DIR to add services: the CA and the
# governance are reused; an existing service directory is never overwritten.
set -euo pipefail

usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
}

PREFIX=""
ORG="Mebrik"
DAYS=730
while [ $# -gt 0 ]; do
  case "$1" in
    --prefix) [ $# -ge 2 ] || usage; PREFIX="$2"; shift 2 ;;
    --org) [ $# -ge 2 ] || usage; ORG="$2"; shift 2 ;;
    --days) [ $# -ge 2 ] || usage; DAYS="$2"; shift 2 ;;
    -h|--help) usage ;;
    --) shift; break ;;
    -*) echo "make-deployment: unknown option '$1'" >&2; usage ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || usage
DIR="$1"
shift
[ $# -gt 0 ] || set -- Mebrik_Service Tovrel_Service

case "$DAYS" in ''|*[!0-9]*|0) echo "make-deployment: --days needs a whole number > 0" >&2; exit 2 ;; esac
# The organisation goes into certificate subjects and XML text.
if ! [[ "$ORG" =~ ^[A-Za-z0-9_.\ -]+$ ]]; then
  echo "make-deployment: --org may hold letters, digits, blanks and _ . - only" >&2
  exit 2
fi
command -v openssl >/dev/null || { echo "make-deployment: openssl is needed (scripts/setup.sh installs it)" >&2; exit 1; }

# Topic names on the bus are the DDS topic names (libtrelvo creates one DDS
# topic per bus topic, under the same name).
TOPIC_CMD="Command"
TOPIC_TLM="Telemetry"
TOPIC_RED="Mebrik_Redundancy"  # the gateways' election (MEBRIK_REDUNDANCY)
# libtrelvo accepts domains 0..232 (the highest that fits the default ports).
DOMAIN_MIN=0
DOMAIN_MAX=232

# --- Services and their roles -------------------------------------------------
names=()
roles=()
for arg in "$@"; do
  name="${arg%%=*}"
  role=""
  [ "$name" != "$arg" ] && role="${arg#*=}"
  if ! [[ "$name" =~ ^[A-Za-z0-9_.-]+$ ]] || [ "$name" = ca ] || [ "$name" = . ] || [ "$name" = .. ]; then
    echo "make-deployment: '$name' is not a usable service name (letters, digits, _ . - ; not 'ca')" >&2
    exit 2
  fi
  if [ -z "$role" ]; then
    case "$name" in
      Mebrik_Service) role=bridge ;;
      Tovrel_Service) role=source+consumer ;;
      *) echo "make-deployment: give $name a role: $name=ROLE (bridge, source, consumer, monitor, none)" >&2; exit 2 ;;
    esac
  fi
  IFS=+ read -r -a parts <<< "$role"
  for r in "${parts[@]}"; do
    case "$r" in
      bridge|source|consumer|monitor|none) ;;
      *) echo "make-deployment: unknown role '$r' for $name" >&2; exit 2 ;;
    esac
  done
  for n in "${names[@]}"; do
    [ "$n" != "$name" ] || { echo "make-deployment: $name given twice" >&2; exit 2; }
  done
  names+=("$name")
  roles+=("$role")
done

# Topics a role set may publish / subscribe, one per line.
topics_for() {  # ROLES publish|subscribe
  local r out=""
  IFS=+ read -r -a parts <<< "$1"
  for r in "${parts[@]}"; do
    case "$2:$r" in
      publish:bridge) out+="$TOPIC_CMD"$'\n'"$TOPIC_RED"$'\n' ;;
      subscribe:bridge) out+="$TOPIC_TLM"$'\n'"$TOPIC_RED"$'\n' ;;
      publish:source) out+="$TOPIC_TLM"$'\n' ;;
      subscribe:consumer) out+="$TOPIC_CMD"$'\n' ;;
      subscribe:monitor) out+="$TOPIC_CMD"$'\n'"$TOPIC_TLM"$'\n' ;;
    esac
  done
  printf '%s' "$out" | sort -u
}

# --- Files --------------------------------------------------------------------
# A directory made here is readable by every user (services read their
# public files from it); every secret below is made with umask 077.
[ -d "$DIR" ] || (umask 022 && mkdir -p "$DIR")
umask 077
DIR="$(cd "$DIR" && pwd)"
[ -n "$PREFIX" ] || PREFIX="$DIR"
case "$PREFIX" in /*) ;; *) echo "make-deployment: --prefix must be an absolute path" >&2; exit 2 ;; esac
PREFIX="${PREFIX%/}"
# The path goes into XML text and file:// URIs unescaped.
if ! [[ "$PREFIX" =~ ^[A-Za-z0-9_./+@:,=-]+$ ]]; then
  echo "make-deployment: '$PREFIX' holds characters the profiles cannot name (blanks, quotes, & < >); choose another directory or --prefix" >&2
  exit 2
fi
for n in "${names[@]}"; do
  if [ -e "$DIR/$n" ]; then
    echo "make-deployment: $DIR/$n exists; remove it to make that service anew" >&2
    exit 1
  fi
done

TMP="$(mktemp -d)"
trap 'rm -rf "$TMP"' EXIT

public() { chmod 0644 "$@"; }

# Signs an XML document with the CA as S/MIME (the form DDS Security reads).
sign() {  # IN OUT
  openssl smime -sign -text -in "$1" -out "$2" -signer "$DIR/ca/ca.pem" -inkey "$DIR/ca/ca.key" \
    -md sha256 2>"$TMP/err" || { cat "$TMP/err" >&2; exit 1; }
  public "$2"
}

ec_key() {  # OUT
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1" 2>"$TMP/err" \
    || { cat "$TMP/err" >&2; exit 1; }
  chmod 0600 "$1"
}

# The CA signs identities (authentication) and the governance and permissions
# documents (access control). Its key is needed only to run this script.
if [ -f "$DIR/ca/ca.key" ]; then
  if [ ! -f "$DIR/ca/ca.pem" ] || [ ! -f "$DIR/governance.p7s" ]; then
    echo "make-deployment: $DIR/ca is incomplete" >&2
    exit 1
  fi
  echo "make-deployment: reusing the CA in $DIR/ca"
else
  mkdir -p "$DIR/ca"
  chmod 0700 "$DIR/ca"
  ec_key "$DIR/ca/ca.key"
  cat > "$TMP/ca.cnf" <<EOF
[req]
distinguished_name = dn
prompt = no
[dn]
O = $ORG
CN = $ORG bus CA
[ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign, digitalSignature
subjectKeyIdentifier = hash
EOF
  openssl req -new -x509 -key "$DIR/ca/ca.key" -out "$DIR/ca/ca.pem" -days "$DAYS" -sha256 \
    -config "$TMP/ca.cnf" -extensions ext 2>"$TMP/err" || { cat "$TMP/err" >&2; exit 1; }
  public "$DIR/ca/ca.pem"

  # Governance: only authenticated participants join; discovery, liveliness,
  # metadata and data of every topic are encrypted; reading and writing any
  # topic needs a permission.
  cat > "$DIR/governance.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<dds xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
     xsi:noNamespaceSchemaLocation="http://www.omg.org/spec/DDS-SECURITY/20170901/omg_shared_ca_governance.xsd">
  <domain_access_rules>
    <domain_rule>
      <domains>
        <id_range><min>$DOMAIN_MIN</min><max>$DOMAIN_MAX</max></id_range>
      </domains>
      <allow_unauthenticated_participants>false</allow_unauthenticated_participants>
      <enable_join_access_control>true</enable_join_access_control>
      <discovery_protection_kind>ENCRYPT</discovery_protection_kind>
      <liveliness_protection_kind>ENCRYPT</liveliness_protection_kind>
      <rtps_protection_kind>NONE</rtps_protection_kind>
      <topic_access_rules>
        <topic_rule>
          <topic_expression>*</topic_expression>
          <enable_discovery_protection>true</enable_discovery_protection>
          <enable_liveliness_protection>true</enable_liveliness_protection>
          <enable_read_access_control>true</enable_read_access_control>
          <enable_write_access_control>true</enable_write_access_control>
          <metadata_protection_kind>ENCRYPT</metadata_protection_kind>
          <data_protection_kind>ENCRYPT</data_protection_kind>
        </topic_rule>
      </topic_access_rules>
    </domain_rule>
  </domain_access_rules>
</dds>
EOF
  public "$DIR/governance.xml"
  sign "$DIR/governance.xml" "$DIR/governance.p7s"
fi
CA_O="$(openssl x509 -in "$DIR/ca/ca.pem" -noout -subject -nameopt multiline | sed -n 's/^ *organizationName *= //p')"

not_before="$(date -u +%Y-%m-%dT%H:%M:%S)"
not_after="$(date -u -d "+$DAYS days" +%Y-%m-%dT%H:%M:%S)"

topic_xml() {  # TOPICS(newline-separated) TAG
  local t
  [ -n "$1" ] || return 0
  printf '        <%s>\n          <topics>\n' "$2"
  while IFS= read -r t; do printf '            <topic>%s</topic>\n' "$t"; done <<< "$1"
  printf '          </topics>\n        </%s>\n' "$2"
}

for i in "${!names[@]}"; do
  n="${names[$i]}"
  role="${roles[$i]}"
  S="$DIR/$n"
  mkdir -p "$S"
  chmod 0755 "$S"

  # Identity: key and certificate signed by the CA, subject O=<org>, CN=<service>.
  ec_key "$S/key.pem"
  cat > "$TMP/id.cnf" <<EOF
[req]
distinguished_name = dn
prompt = no
[dn]
O = $CA_O
CN = $n
[ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyAgreement
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF
  openssl req -new -key "$S/key.pem" -out "$TMP/id.csr" -config "$TMP/id.cnf" 2>"$TMP/err" \
    || { cat "$TMP/err" >&2; exit 1; }
  openssl x509 -req -in "$TMP/id.csr" -CA "$DIR/ca/ca.pem" -CAkey "$DIR/ca/ca.key" -CAcreateserial \
    -CAserial "$TMP/ca.srl" -out "$S/cert.pem" -days "$DAYS" -sha256 -extfile "$TMP/id.cnf" -extensions ext \
    2>"$TMP/err" || { cat "$TMP/err" >&2; exit 1; }
  public "$S/cert.pem"
  cp "$DIR/ca/ca.pem" "$S/ca.pem"
  cp "$DIR/governance.p7s" "$S/governance.p7s"
  public "$S/ca.pem" "$S/governance.p7s"

  # Permissions: the subject name is written most specific first (CN, then O),
  # the order Fast DDS compares it in. Everything not granted is denied.
  pub="$(topics_for "$role" publish)"
  sub="$(topics_for "$role" subscribe)"
  {
    cat <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<dds xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
     xsi:noNamespaceSchemaLocation="http://www.omg.org/spec/DDS-SECURITY/20170901/omg_shared_ca_permissions.xsd">
  <permissions>
    <grant name="$n">
      <subject_name>CN=$n, O=$CA_O</subject_name>
      <validity>
        <not_before>$not_before</not_before>
        <not_after>$not_after</not_after>
      </validity>
      <allow_rule>
        <domains>
          <id_range><min>$DOMAIN_MIN</min><max>$DOMAIN_MAX</max></id_range>
        </domains>
EOF
    topic_xml "$pub" publish
    topic_xml "$sub" subscribe
    cat <<EOF
      </allow_rule>
      <default>DENY</default>
    </grant>
  </permissions>
</dds>
EOF
  } > "$S/permissions.xml"
  public "$S/permissions.xml"
  sign "$S/permissions.xml" "$S/permissions.p7s"

  # The profile: the default participant profile, so every participant the
  # process creates (libtrelvo takes Fast DDS's default QoS) is secure.
  P="$PREFIX/$n"
  cat > "$S/profile.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<!-- DDS Security for "$n" ($role). Use: FASTRTPS_DEFAULT_PROFILES_FILE=$P/profile.xml -->
<profiles xmlns="http://www.eprosima.com/XMLSchemas/fastRTPS_Profiles">
  <participant profile_name="mebrik_secure_$n" is_default_profile="true">
    <rtps>
      <propertiesPolicy>
        <properties>
          <property><name>dds.sec.auth.plugin</name><value>builtin.PKI-DH</value></property>
          <property><name>dds.sec.auth.builtin.PKI-DH.identity_ca</name><value>file://$P/ca.pem</value></property>
          <property><name>dds.sec.auth.builtin.PKI-DH.identity_certificate</name><value>file://$P/cert.pem</value></property>
          <property><name>dds.sec.auth.builtin.PKI-DH.private_key</name><value>file://$P/key.pem</value></property>
          <property><name>dds.sec.access.plugin</name><value>builtin.Access-Permissions</value></property>
          <property><name>dds.sec.access.builtin.Access-Permissions.permissions_ca</name><value>file://$P/ca.pem</value></property>
          <property><name>dds.sec.access.builtin.Access-Permissions.governance</name><value>file://$P/governance.p7s</value></property>
          <property><name>dds.sec.access.builtin.Access-Permissions.permissions</name><value>file://$P/permissions.p7s</value></property>
          <property><name>dds.sec.crypto.plugin</name><value>builtin.AES-GCM-GMAC</value></property>
        </properties>
      </propertiesPolicy>
    </rtps>
  </participant>
</profiles>
EOF
  public "$S/profile.xml"
  printf 'make-deployment: %-20s %-18s publish: %-10s subscribe: %s\n' "$n" "$role" \
    "$(tr '\n' ' ' <<< "${pub:--}")" "$(tr '\n' ' ' <<< "${sub:--}")"
done
echo "make-deployment: done; run a service with FASTRTPS_DEFAULT_PROFILES_FILE=$PREFIX/<service>/profile.xml"
