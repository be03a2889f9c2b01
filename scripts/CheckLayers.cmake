# Fails when a file of one layer includes a header of a layer above it (or of a sibling it does
# not build on). Run by the build: cmake -DTAK_SOURCE_DIR=... -P CheckLayers.cmake
#
# A file's layer is its folder: common/, log/, comm-serd/<layer>/, and comm-serd/ itself (core;
# its main.cpp is the daemon, which puts every layer together).
# The interfaces of comm-serd/ (ITak*.h and STLogPacket.h, headers only) are a layer of their
# own that every layer from base up may include.

# What each layer may include besides its own folder.
set(allowed_common "")
set(allowed_log common)
set(allowed_interfaces interfaces)
set(allowed_base common log interfaces)
set(allowed_net common log interfaces base)
set(allowed_protocol common log interfaces base)
set(allowed_db common log interfaces base)
set(allowed_spool common log interfaces base)
set(allowed_business common log interfaces base db spool)
set(allowed_session common log interfaces base db spool business protocol net)
set(allowed_console common log interfaces base)
set(allowed_admin common log interfaces base db spool business session)
set(allowed_core common log interfaces base net protocol db spool business session console)
set(allowed_daemon common log interfaces base net protocol db spool business session console admin
    core)

# The layer of a path relative to the source tree, or "" for a file outside the layers.
function(tak_layer_of path out)
    if(path MATCHES "^common/[^/]+$")
        set(layer common)
    elseif(path MATCHES "^log/[^/]+$")
        set(layer log)
    elseif(path STREQUAL "comm-serd/main.cpp")
        set(layer daemon)
    elseif(path MATCHES "^comm-serd/(ITak[^/]*\\.h|STLogPacket\\.h)$")
        set(layer interfaces)
    elseif(path MATCHES "^comm-serd/([a-z]+)/[^/]+$")
        set(layer ${CMAKE_MATCH_1})
    elseif(path MATCHES "^comm-serd/[^/]+$")
        set(layer core)
    else()
        set(layer "")
    endif()
    set(${out} ${layer} PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE files RELATIVE ${TAK_SOURCE_DIR}
     ${TAK_SOURCE_DIR}/common/*.h ${TAK_SOURCE_DIR}/common/*.cpp
     ${TAK_SOURCE_DIR}/log/*.h ${TAK_SOURCE_DIR}/log/*.cpp
     ${TAK_SOURCE_DIR}/comm-serd/*.h ${TAK_SOURCE_DIR}/comm-serd/*.cpp)

set(failures "")
foreach(file ${files})
    tak_layer_of(${file} layer)
    if(NOT layer)
        string(APPEND failures "\n  ${file} lies in no layer's folder")
        continue()
    endif()
    if(layer STREQUAL "interfaces")
        # Headers only: a .cpp here would be code that belongs to no library.
        if(file MATCHES "\\.cpp$")
            string(APPEND failures "\n  ${file}: the interfaces of comm-serd/ are headers only")
        endif()
    endif()
    file(STRINGS ${TAK_SOURCE_DIR}/${file} includes REGEX "^#include \"(common|log|comm-serd)/")
    foreach(line ${includes})
        string(REGEX REPLACE "^#include \"([^\"]*)\".*" "\\1" path "${line}")
        tak_layer_of(${path} target)
        if(NOT target)
            string(APPEND failures "\n  ${file} includes ${path}, which lies in no layer")
            continue()
        endif()
        list(FIND allowed_${layer} ${target} index)
        if(NOT target STREQUAL layer AND index EQUAL -1)
            string(APPEND failures "\n  ${file} (${layer}) includes ${path} (${target})")
        endif()
    endforeach()
endforeach()

if(failures)
    message(FATAL_ERROR "includes that run up the layers:${failures}")
endif()
