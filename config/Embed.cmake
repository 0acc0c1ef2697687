# Compiling a JSON file in, and the build-time check of the product configuration.

# Writes a C++ file that defines `extern const char <symbol>[]` in namespace <ns> holding the file's text.
function(orv_embed_json file out ns symbol)
  file(READ ${file} text)
  set(delimiter "orv_json")
  string(FIND "${text}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${file}: holds the text that ends the embedding")
  endif()
  set(content "// Generated from ${file}; edit that file instead.\nnamespace ${ns} {\nextern const char ${symbol}[];\n")
  string(APPEND content "const char ${symbol}[] = R\"${delimiter}(${text})${delimiter}\";\n}\n")
  file(CONFIGURE OUTPUT ${out} CONTENT "${content}" @ONLY)
endfunction()

# The build's product configuration with one member set to a JSON value, compiled in as <name>.cpp in the current
# binary folder: for a lab program that differs from the ordinary one in that value alone. Linked in ahead of the
# configuration library, its object defines the embedded text, and the library's own is then never pulled in.
function(orv_embed_product_variant name member value)
  file(READ ${ORV_PRODUCT} product)
  string(JSON variant SET "${product}" ${member} "${value}")
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}.json CONTENT "${variant}\n")
  orv_embed_json(${CMAKE_CURRENT_BINARY_DIR}/${name}.json ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp "product::detail" kEmbedded)
endfunction()

# The members every product configuration has, with their JSON types. The program checks their forms in full.
set(_orv_product_members
    version:STRING appId:STRING apiBase:STRING pairBase:STRING web:OBJECT cabinetHosts:ARRAY
    webHosts:ARRAY supportHandle:STRING botHandle:STRING mirrors:OBJECT updateKeys:ARRAY ownDomains:ARRAY gameDnsServers:ARRAY
    gameServers:ARRAY ownServer:OBJECT dpapiEntropy:STRING)

function(orv_check_product file)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "product configuration ${file} does not exist")
  endif()
  file(READ ${file} text)
  string(JSON type ERROR_VARIABLE err TYPE "${text}")
  if(err OR NOT type STREQUAL "OBJECT")
    message(FATAL_ERROR "product configuration ${file}: not a JSON object: ${err}")
  endif()
  foreach(entry IN LISTS _orv_product_members)
    string(REPLACE ":" ";" pair ${entry})
    list(GET pair 0 name)
    list(GET pair 1 want)
    string(JSON got ERROR_VARIABLE err TYPE "${text}" ${name})
    if(err OR NOT got STREQUAL want)
      message(FATAL_ERROR "product configuration ${file}: member ${name} must be ${want}")
    endif()
  endforeach()
  foreach(list IN ITEMS cabinetHosts webHosts updateKeys ownDomains gameDnsServers gameServers)
    string(JSON n LENGTH "${text}" ${list})
    math(EXPR last "${n} - 1")
    foreach(i RANGE ${last})
      string(JSON t TYPE "${text}" ${list} ${i})
      if(NOT t STREQUAL "STRING")
        message(FATAL_ERROR "product configuration ${file}: ${list}[${i}] must be a string")
      endif()
    endforeach()
  endforeach()
  string(JSON n LENGTH "${text}" updateKeys)
  math(EXPR last "${n} - 1")
  foreach(i RANGE ${last})
    string(JSON key GET "${text}" updateKeys ${i})
    string(LENGTH "${key}" length)
    if(NOT length EQUAL 44 OR NOT key MATCHES "^[A-Za-z0-9+/]+=$")
      message(FATAL_ERROR "product configuration ${file}: updateKeys[${i}] is not a 32-byte key in Base64")
    endif()
  endforeach()
endfunction()
