#!/usr/bin/env bash
# Builds the Debian package (build-pkg/flotad_<version>_<arch>.deb) and checks
# it: the files it holds and their modes, its control data, and lintian (no
# error allowed). Prints the package's path last.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh  # dpkg-dev (dependencies of the binaries) and lintian among them

# Debian's hardening flags (fortified functions, stack protector, full RELRO
# with immediate binding), as a Debian package build would set them.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S . -B build-pkg -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DFLOTAD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build build-pkg -j"$(nproc)" --target flotad flotadctl flotad_docs_gz
(cd build-pkg && rm -f ./*.deb && cpack -G DEB >/dev/null)
deb=$(ls build-pkg/flotad_*.deb)

fail() { echo "FAIL: $*" >&2; exit 1; }
contents=$(dpkg-deb -c "$deb")
# <mode> <owner> <path>, as dpkg-deb lists them.
expect() {
  grep -Eq "^$1 $2 .* \./${3#/}$" <<<"$contents" || fail "$3 missing or not $1 $2"
}
expect -rwxr-xr-x root/root /usr/bin/flotad
expect -rwxr-xr-x root/root /usr/bin/flotadctl
expect -rw-r--r-- root/root /lib/systemd/system/flotad.service
expect -rw-r--r-- root/root /lib/systemd/system/flotad@.service
expect -rw------- root/root /etc/flotad/flotad.env
expect -rw-r--r-- root/root /usr/share/doc/flotad/copyright
expect -rw-r--r-- root/root /usr/share/doc/flotad/changelog.gz
expect -rw-r--r-- root/root /usr/share/doc/flotad/operations.md.gz
expect -rw-r--r-- root/root /usr/share/doc/flotad/schema.sql
expect -rw-r--r-- root/root /usr/share/man/man8/flotad.8.gz
expect -rw-r--r-- root/root /usr/share/man/man8/flotadctl.8.gz
files=$(grep -c '^-' <<<"$contents")
[ "$files" -eq 11 ] || fail "$files files, expected 11:"$'\n'"$contents"
control=$(dpkg-deb -f "$deb" Package Version Architecture Depends)
grep -q '^Depends: .*libmariadb3' <<<"$control" || fail "no libmariadb3 dependency: $control"
grep -q 'adduser' <<<"$control" || fail "no adduser dependency"
# The version: the changelog's latest release and the build's number of
# commits, the same flotad prints; a build of a later commit orders above it
# (an upgrade to apt), the previous release below it.
version=$(dpkg-deb -f "$deb" Version)
release=$(sed -n '1s/^flotad (\([^)]*\)).*/\1/p' packaging/changelog)
[ "$release" = "$(sed -n 's/^project(flotad VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)" ] ||
  fail "the changelog's latest release $release is not the project's version"
[[ $version =~ ^${release//./\\.}\+[0-9]+$ ]] || fail "version $version: not $release+<commits>"
build-pkg/flotad --version | grep -qF "flotad $version (commit " || fail "flotad --version: $(build-pkg/flotad --version)"
dpkg --compare-versions "$release+$((${version#*+} + 1))" gt "$version" || fail "a later build does not order above $version"
dpkg --compare-versions "1.0.0" lt "$version" || fail "$version does not order above 1.0.0"
[ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -tf - | sort | tr '\n' ' ')" = "./conffiles ./control ./md5sums ./postinst ./postrm ./prerm " ] ||
  fail "control files: $(dpkg-deb --ctrl-tarfile "$deb" | tar -tf - | tr '\n' ' ')"
grep -q '^ExecStart=/usr/bin/flotad$' <(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./lib/systemd/system/flotad.service) ||
  fail "the unit does not start /usr/bin/flotad"
plantilla=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./lib/systemd/system/flotad@.service)
grep -q '^EnvironmentFile=/etc/flotad/%i.env$' <<<"$plantilla" || fail "the template unit does not read /etc/flotad/%i.env"
[ "$(grep -vc 'EnvironmentFile\|Description' <<<"$plantilla")" = \
  "$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./lib/systemd/system/flotad.service | grep -vc 'EnvironmentFile\|Description')" ] ||
  fail "the template unit differs from flotad.service beyond its settings file"

# The unit's sandbox, as systemd scores it (0 best, 10 worst).
unit=$(mktemp -d)
dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./lib/systemd/system/flotad.service >"$unit/flotad.service"
score=$(systemd-analyze security --offline=yes "$unit/flotad.service" 2>/dev/null |
  sed -n 's/.*Overall exposure level for flotad.service: \([0-9.]*\).*/\1/p')
rm -rf "$unit"
awk -v s="$score" 'BEGIN { exit !(s != "" && s < 2.5) }' || fail "systemd-analyze security scores the unit '$score', not under 2.5"
echo "unit exposure: $score" >&2

echo "== lintian" >&2
lintian --fail-on error --suppress-tags-from-file packaging/lintian-aceptadas "$deb" >&2 || fail "lintian found errors"
hardening=$(lintian -I --tags hardening-no-bindnow,hardening-no-fortify-functions,hardening-no-relro,hardening-no-pie "$deb" || true)
[ -z "$hardening" ] || fail "lintian's hardening notes: $hardening"
echo "$deb: $files files, $(du -h "$deb" | cut -f1)" >&2
echo "$deb"
