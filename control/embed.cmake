# Writes OUTPUT, a C++ source that defines handset::control::kPanelHtml,
# kPanelCss and kPanelJs from the panel's three files in PANEL_DIR, each a
# terminated array of its bytes.
set(out "// Generated from control/panel/ by control/embed.cmake.\nnamespace handset::control {\n")
foreach(pair "kPanelHtml;index.html" "kPanelCss;panel.css" "kPanelJs;panel.js")
  list(GET pair 0 name)
  list(GET pair 1 file)
  file(READ "${PANEL_DIR}/${file}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  string(APPEND out "static const unsigned char ${name}Bytes[] = {\n${bytes}0};\n")
  string(APPEND out "extern const char* const ${name} = reinterpret_cast<const char*>(${name}Bytes);\n")
endforeach()
string(APPEND out "}  // namespace handset::control\n")
file(WRITE "${OUTPUT}.tmp" "${out}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
