#!/usr/bin/env bash
# Fetches the WebView2 SDK (the NuGet package Microsoft.Web.WebView2: WebView2.h and the x64
# WebView2Loader.dll) into the Windows cache outside the clone, once per pinned version, through the .NET
# SDK's own NuGet configuration: a throw-away project restored with `dotnet restore --packages`. No file of
# the SDK is kept in the repository.
#
# Usage: scripts/webview2-sdk.sh   (prints the SDK folder last: include/ and x64/WebView2Loader.dll;
# VELMORA_WINDOWS_CACHE moves the cache). Needs the .NET SDK (`dotnet`) only when the pinned version is not
# in the cache yet.
set -euo pipefail

version=1.0.3719.77
cache=${VELMORA_WINDOWS_CACHE:-$HOME/.cache/velmora-windows}
sdk="$cache/webview2/$version"

if [ -f "$sdk/include/WebView2.h" ] && [ -f "$sdk/x64/WebView2Loader.dll" ]; then
    echo "$sdk"
    exit 0
fi
if ! command -v dotnet >/dev/null; then
    echo "webview2-sdk: the .NET SDK (dotnet) is needed once, to restore Microsoft.Web.WebView2 $version" >&2
    exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-webview2.XXXXXX")
trap 'rm -rf "$work"' EXIT
cat >"$work/restore.csproj" <<PROJECT
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup><TargetFramework>netstandard2.0</TargetFramework></PropertyGroup>
  <ItemGroup><PackageReference Include="Microsoft.Web.WebView2" Version="$version" /></ItemGroup>
</Project>
PROJECT
started=$SECONDS
if ! DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 \
    dotnet restore "$work/restore.csproj" --packages "$work/packages" >"$work/restore.log" 2>&1; then
    echo "webview2-sdk: dotnet restore failed:" >&2
    tail -n 20 "$work/restore.log" >&2
    exit 1
fi
package="$work/packages/microsoft.web.webview2/$version/build/native"
for needed in include/WebView2.h x64/WebView2Loader.dll; do
    if [ ! -f "$package/$needed" ]; then
        echo "webview2-sdk: the package lacks build/native/$needed" >&2
        exit 1
    fi
done
rm -rf "$sdk.partial"
mkdir -p "$sdk.partial/x64"
cp -a "$package/include" "$sdk.partial/"
cp "$package/x64/WebView2Loader.dll" "$sdk.partial/x64/"
rm -rf "$sdk"
mv "$sdk.partial" "$sdk"
echo "webview2-sdk: Microsoft.Web.WebView2 $version restored in $((SECONDS - started)) s" >&2
echo "$sdk"
