#!/usr/bin/env bash
# The release is said once, in VERSION: every place that shows it agrees with it. CMake's
# project version, the man page the build made, the RPM recipe tools/dist makes (and its newest
# changelog entry), debian/changelog's newest entry and the first heading of NEWS.
# Usage: version.sh source-folder build-folder cmake-project-version
set -euo pipefail
src=$1 build=$2 project=$3
version=$(cat "$src/VERSION")
status=0
check()
{
    [[ $2 == "$version" ]] || { echo "version: $1 says '$2', VERSION says '$version'"; status=1; }
}
[[ $(wc -l <"$src/VERSION") == 1 && $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] ||
    { echo "version: VERSION is not one line MAJOR.MINOR.PATCH: $(cat "$src/VERSION")"; exit 1; }
check "CMake's project()" "$project"
check "the man page's title line" "$(sed -n '1s/^\.TH LINETAP 1 [0-9-]* "linetap \([^"]*\)".*/\1/p' "$build/linetap.1")"
check "debian/changelog" "$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)"
check "the first heading of NEWS" "$(sed -n '1s/^linetap \([^ ]*\).*/\1/p' "$src/NEWS")"
# The recipe's template, the one file of packaging/rpm/, as tools/dist fills it in.
template=$(cd "$src" && find packaging/rpm -maxdepth 1 -type f -name '*.in')
recipe=$(sed "s/@VERSION@/$version/g" "$src/$template")
check "the RPM recipe's Version" "$(sed -n 's/^Version: *//p' <<<"$recipe")"
check "the RPM recipe's newest changelog entry" \
    "$(sed -n '/^%changelog/,$s/^\* .* - \([^-]*\)-[0-9]*$/\1/p' <<<"$recipe" | head -1)"
# Nothing but the recipe's template holds a placeholder for it, and the man page's none is left.
grep -q '@PROJECT_VERSION@' "$build/linetap.1" && { echo "version: the man page kept its placeholder"; status=1; }
# A version written out anywhere else in the tree is one that a release would forget.
others=$(cd "$src" && git grep -n -F "$version" -- . ':!VERSION' ':!NEWS' ':!debian/changelog' \
    ":!$template" 2>/dev/null || true)
[[ -z $others ]] || { echo "version: $version written out elsewhere:"; echo "$others"; status=1; }
[[ $status == 0 ]] && echo "version: $version everywhere"
exit $status
