# Writes SHA256SUMS beside the release artefacts, in the format `sha256sum -c SHA256SUMS` reads in
# that folder: one line per .deb, Windows zip and MSI there, in name order. Run by the scripts once
# the artefacts of a folder are written (windows.sh, reproducible.sh):
#
#   cmake -D folder=DIR -P cmake/sha256sums.cmake
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED folder)
    message(FATAL_ERROR "sha256sums.cmake: -D folder=... is required")
endif()
get_filename_component(folder "${folder}" ABSOLUTE)

file(GLOB artefacts RELATIVE "${folder}" "${folder}/tvhf-converter_*.deb"
    "${folder}/tvhf-converter-*-win64.zip" "${folder}/tvhf-converter-*-win64.msi")
if(NOT artefacts)
    message(FATAL_ERROR "sha256sums.cmake: no .deb, zip or MSI in ${folder}")
endif()
list(SORT artefacts)
set(sums)
foreach(artefact IN LISTS artefacts)
    file(SHA256 "${folder}/${artefact}" digest)
    # Two spaces: the file is read as text, which for sha256sum is the same bytes.
    string(APPEND sums "${digest}  ${artefact}\n")
endforeach()
file(WRITE "${folder}/SHA256SUMS" "${sums}")
