// What curl -i printed, split into status, headers and body.
#pragma once

#include <cctype>
#include <sstream>
#include <string>

namespace quorlane::clashapi::testing {

struct Reply {
  int status = 0;
  std::string headers;  // lower-cased, one "name: value" per line
  std::string body;
};

inline Reply ParseCurl(const std::string& out) {
  Reply reply;
  auto end = out.find("\r\n\r\n");
  std::string head = out.substr(0, end);
  reply.body = end == std::string::npos ? "" : out.substr(end + 4);
  std::istringstream lines(head);
  std::string line;
  std::getline(lines, line);
  // "HTTP/1.1 200 OK" or "HTTP/2 200"
  auto space = line.find(' ');
  if (space != std::string::npos && line.size() >= space + 4) reply.status = std::stoi(line.substr(space + 1, 3));
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    for (auto& ch : line) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    reply.headers += line + "\n";
  }
  return reply;
}

}  // namespace quorlane::clashapi::testing
