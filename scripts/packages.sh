# Debian packages the build, tests and run command need; sourced by scripts.
KORVANE_PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates curl openssl
  clang libclang-rt-14-dev
  libsqlite3-dev libcurl4-openssl-dev nlohmann-json3-dev libexpected-dev
  libutf8proc-dev libssl-dev libboost-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libglib2.0-dev libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev libbrotli-dev
  shared-mime-info gnome-keyring dbus dbus-x11 xvfb xauth minisign xdg-utils jq
  # xdg-open outside a desktop environment: its file type from the shared
  # MIME database (link files by their name) rather than from the content.
  libfile-mimeinfo-perl
)

# Installs whatever of KORVANE_PACKAGES is missing; quick when all are there.
korvane_install_packages() {
  local missing=()
  local p
  for p in "${KORVANE_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  # Node.js with its npm may come from outside Debian, where Debian's npm
  # package conflicts with it: only ask apt when the commands are missing.
  command -v node >/dev/null 2>&1 || missing+=(nodejs)
  command -v npm >/dev/null 2>&1 || missing+=(npm)
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y --no-install-recommends "${missing[@]}"
}
