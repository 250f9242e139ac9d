# Shared by the install scripts: installs the Debian packages given that are not installed yet,
# through apt-get (as root, or through sudo). Quiet when nothing is missing.
#   source scripts/apt-packages.sh; install_packages pkg...

# Node.js and npm may come from outside Debian's packages: where the command exists, it counts.
package_present() {
    case "$1" in
    nodejs) command -v node >/dev/null && return 0 ;;
    npm) command -v npm >/dev/null && return 0 ;;
    esac
    [[ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true)" == "install ok installed" ]]
}

install_packages() {
    local missing=() p
    for p in "$@"; do
        package_present "$p" || missing+=("$p")
    done
    ((${#missing[@]} > 0)) || return 0
    echo "installing: ${missing[*]}"
    local sudo=()
    ((EUID == 0)) || sudo=(sudo)
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
}
