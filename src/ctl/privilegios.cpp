#include "ctl/privilegios.hpp"

namespace ctl {
namespace {

// A backquoted name at the start of `s` (doubled backquotes inside), or "*".
// Advances `s` past it; empty when `s` starts with neither.
std::string leerNombre(std::string_view& s) {
  if (!s.empty() && s[0] == '*') {
    s.remove_prefix(1);
    return "*";
  }
  if (s.empty() || s[0] != '`') return "";
  std::string out;
  size_t i = 1;
  for (; i < s.size(); ++i) {
    if (s[i] == '`') {
      if (i + 1 < s.size() && s[i + 1] == '`') {
        out += '`';
        ++i;
        continue;
      }
      break;
    }
    out += s[i];
  }
  s.remove_prefix(std::min(i + 1, s.size()));
  return out;
}

// "SELECT, INSERT (`a`, `b`), UPDATE" -> the privileges granted on the whole
// object; those limited to columns are left out.
std::vector<std::string> leerPrivilegios(std::string_view s) {
  std::vector<std::string> out;
  int parentesis = 0;
  std::string actual;
  bool deColumnas = false;
  auto cerrar = [&] {
    while (!actual.empty() && actual.back() == ' ') actual.pop_back();
    if (!actual.empty() && !deColumnas) out.push_back(actual);
    actual.clear();
    deColumnas = false;
  };
  for (char c : s) {
    if (c == '(') ++parentesis, deColumnas = true;
    if (c == ')') --parentesis;
    if (parentesis > 0 || c == ')') continue;
    if (c == ',') {
      cerrar();
    } else if (c != ' ' || !actual.empty()) {
      actual += c;
    }
  }
  cerrar();
  return out;
}

}  // namespace

bool CoincidePatron(std::string_view p, std::string_view n) {
  // Iterative match with one backtrack point for the last `%`.
  size_t i = 0, j = 0, estrella = std::string_view::npos, marca = 0;
  while (j < n.size()) {
    if (i < p.size() && p[i] == '%') {
      estrella = i++;
      marca = j;
    } else if (i < p.size() && p[i] == '\\' && i + 1 < p.size() && p[i + 1] == n[j]) {
      i += 2, ++j;
    } else if (i < p.size() && p[i] != '\\' && (p[i] == '_' || p[i] == n[j])) {
      ++i, ++j;
    } else if (estrella != std::string_view::npos) {
      i = estrella + 1;
      j = ++marca;
    } else {
      return false;
    }
  }
  while (i < p.size() && p[i] == '%') ++i;
  return i == p.size();
}

Privilegios Privilegios::Desde(const std::vector<std::string>& lineas) {
  Privilegios r;
  for (std::string_view l : lineas) {
    if (!l.starts_with("GRANT ")) continue;
    const size_t on = l.find(" ON ");
    if (on == std::string_view::npos) continue;  // a role granted, no object
    Concesion c;
    c.privilegios = leerPrivilegios(l.substr(6, on - 6));
    std::string_view objeto = l.substr(on + 4);
    if (objeto.starts_with("PROCEDURE ") || objeto.starts_with("FUNCTION ") ||
        objeto.starts_with("PACKAGE ")) {
      continue;
    }
    c.base = leerNombre(objeto);
    if (c.base.empty() || objeto.empty() || objeto[0] != '.') continue;
    objeto.remove_prefix(1);
    c.tabla = leerNombre(objeto);
    if (c.tabla.empty()) continue;
    if (c.base == "*") c.base = "%";  // every database
    r.concesiones_.push_back(std::move(c));
  }
  return r;
}

bool Privilegios::Tiene(std::string_view privilegio, std::string_view base,
                        std::string_view tabla) const {
  for (const Concesion& c : concesiones_) {
    // A table-level grant names one table and its database exactly.
    const bool objeto = c.tabla == "*" ? CoincidePatron(c.base, base)
                                       : !tabla.empty() && c.base == base && c.tabla == tabla;
    if (!objeto) continue;
    for (const std::string& p : c.privilegios) {
      if (p == privilegio || p == "ALL PRIVILEGES" || p == "ALL") return true;
    }
  }
  return false;
}

base::Result<Privilegios> LeerPrivilegios(db::Pool& db) {
  auto rows = db.Query("SHOW GRANTS");
  if (!rows) return tl::unexpected(rows.error());
  std::vector<std::string> lineas;
  for (size_t i = 0; i < rows->size(); ++i) lineas.emplace_back((*rows)[i].Raw(0));
  return Privilegios::Desde(lineas);
}

}  // namespace ctl
