#include "hox_installer/bind_code.h"
#include "quil_testing/command.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quil_base/log/log.h"
#include "quil_platform/platform.h"

namespace bind_code_test {

namespace stdfs = std::filesystem;
using quil_base::base::SocketAddr;
using quil_base::log::Level;
using quil_base::log::ScopedCapture;
using namespace hox_installer;

namespace {

SocketAddr addr(const char* text) {
  auto a = SocketAddr::parse(text);
  EXPECT_TRUE(a) << text;
  return *a;
}

int run(const std::string& cmd, std::string* out) { return quil_testing::run(cmd, out); }

struct TempDir {
  stdfs::path path;
  TempDir() {
    static std::atomic<int> n{0};
    path = stdfs::temp_directory_path() /
           ("quil_bind_" + std::to_string(quil_platform::current_pid()) + "_" + std::to_string(n++));
    stdfs::remove_all(path);
    stdfs::create_directories(path);
  }
  ~TempDir() { stdfs::remove_all(path); }
};

// Splits the drawing into rows of characters (each one of the four block texts).
std::vector<std::vector<std::string>> cells(const std::string& drawing) {
  std::vector<std::vector<std::string>> rows(1);
  for (size_t i = 0; i < drawing.size();) {
    if (drawing[i] == '\n') {
      rows.emplace_back();
      ++i;
    } else if (drawing[i] == ' ') {
      rows.back().push_back(" ");
      ++i;
    } else {
      rows.back().push_back(drawing.substr(i, 3));
      i += 3;
    }
  }
  return rows;
}

// The drawing turned back into a picture: each module 4x4 pixels, dark as black.
void write_pgm(const std::string& drawing, const stdfs::path& file) {
  auto rows = cells(drawing);
  const int scale = 4;
  const size_t w = rows[0].size();
  std::vector<std::vector<bool>> dark;
  for (const auto& r : rows) {
    std::vector<bool> top(w), bottom(w);
    for (size_t x = 0; x < r.size(); ++x) {
      top[x] = r[x] == "\u2580" || r[x] == "\u2588";
      bottom[x] = r[x] == "\u2584" || r[x] == "\u2588";
    }
    dark.push_back(top);
    dark.push_back(bottom);
  }
  std::ofstream out(file, std::ios::binary);
  out << "P5\n" << w * scale << " " << dark.size() * scale << "\n255\n";
  for (const auto& row : dark)
    for (int sy = 0; sy < scale; ++sy)
      for (size_t x = 0; x < w; ++x)
        for (int sx = 0; sx < scale; ++sx) out.put(row[x] ? char(0) : char(255));
}

std::string decode_with_zbarimg(const std::string& drawing, std::string* why) {
  TempDir t;
  auto file = t.path / "code.pgm";
  write_pgm(drawing, file);
  std::string out, err;
  int rc = run("zbarimg --raw -q " + file.string() + " 2>" + (t.path / "err").string(), &out);
  if (rc != 0) {
    std::ifstream e(t.path / "err");
    std::getline(e, err, '\0');
    *why = "zbarimg exit " + std::to_string(rc) + ": " + err;
  }
  return out;
}

std::string python_json(const std::string& code, const std::string& expr) {
  TempDir t;
  std::ofstream(t.path / "code.json") << code;
  std::string out;
  run(std::string(QUIL_PYTHON) + " -c 'import json,sys; d=json.load(open(sys.argv[1])); print(" + expr + ")' " +
          (t.path / "code.json").string() + " 2>&1",
      &out);
  return out;
}

}  // namespace

TEST(BindCode, TemplateIsTenLinesOf150Bytes) {
  EXPECT_EQ(kBindCodeTemplate.size(), 150u);
  EXPECT_EQ(std::count(kBindCodeTemplate.begin(), kBindCodeTemplate.end(), '\n'), 10);
  EXPECT_EQ(kBindCodeTemplate.front(), '\n');
}

TEST(BindCode, OneIpv4AddressGivesTheWholeCode) {
  std::vector<SocketAddr> addrs = {addr("192.168.1.5:1325")};
  const std::string code = bind_code(addrs, "Ab3dEf7hIj9k");
  EXPECT_EQ(code,
            "\n{\n    \"flag\":\"quil\",\n    \"type\":\"bindHOX\",\n    \"data\":{\n      \"type\": \"HOX\",\n"
            "      \"ip\": [\"192.168.1.5:1325\"],\n      \"access_token\": \"Ab3dEf7hIj9k\"\n    }\n}\n");
  EXPECT_EQ(python_json(code, "d[\"flag\"], d[\"type\"], d[\"data\"][\"type\"], d[\"data\"][\"ip\"], d[\"data\"][\"access_token\"]"),
            "quil bindHOX HOX ['192.168.1.5:1325'] Ab3dEf7hIj9k\n");
}

TEST(BindCode, AddressListsJoinWithoutBlanks) {
  struct Case {
    std::vector<SocketAddr> addrs;
    std::string ip_line;
  };
  const Case cases[] = {
      {{}, "      \"ip\": [],\n"},
      {{addr("192.168.1.5:1325"), addr("[2001:db8::1]:1325")}, "      \"ip\": [\"192.168.1.5:1325\",\"[2001:db8::1]:1325\"],\n"},
      {{addr("[fe80::1%3]:1325"), addr("10.0.0.2:80"), addr("127.0.0.1:1325")},
       "      \"ip\": [\"[fe80::1%3]:1325\",\"10.0.0.2:80\",\"127.0.0.1:1325\"],\n"},
  };
  for (const auto& c : cases) {
    auto code = bind_code(c.addrs, "t");
    EXPECT_NE(code.find(c.ip_line), std::string::npos) << code;
  }
  std::vector<SocketAddr> two = {addr("192.168.1.5:1325"), addr("[2001:db8::1]:1325")};
  EXPECT_EQ(quote_addrs(two), (std::vector<std::string>{"\"192.168.1.5:1325\"", "\"[2001:db8::1]:1325\""}));
}

TEST(BindCode, ATokenWithJsonSpecialCharactersStaysOneString) {
  std::vector<SocketAddr> addrs = {addr("192.168.1.5:1325")};
  const std::string token = "a\"b\\c";
  auto code = bind_code(addrs, token);
  EXPECT_EQ(python_json(code, "d[\"data\"][\"access_token\"]"), token + "\n");
}

TEST(BindCode, ShowPrintsCodeAndQrAndLogsNoToken) {
  std::vector<SocketAddr> addrs = {addr("192.168.1.5:1325"), addr("[2001:db8::1]:1325")};
  const std::string token = "Zq8Rt2Wx5Yv1";
  const std::string code = bind_code(addrs, token);
  ScopedCapture cap;
  std::ostringstream out;
  show_bind_code(out, addrs, token);
  const std::string printed = out.str();

  // The code, a line end, the drawing, a line end; the first printed line is empty.
  ASSERT_TRUE(printed.starts_with(code + "\n")) << printed;
  EXPECT_EQ(printed.substr(0, 2), "\n{");
  ASSERT_EQ(printed.back(), '\n');
  std::string drawing = printed.substr(code.size() + 1, printed.size() - code.size() - 2);
  auto expected = render_qr_text(code);
  ASSERT_TRUE(expected);
  EXPECT_EQ(drawing, *expected);

  auto entries = cap.capture().entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, Level::Info);
  EXPECT_EQ(entries[0].target, "hox_installer::control");
  EXPECT_EQ(entries[0].message, "bind code: " + bind_code_without_token(addrs) + ", len=" + std::to_string(code.size()));
  EXPECT_NE(entries[0].message.find("\"access_token\": \"${access_token}\""), std::string::npos);
  EXPECT_EQ(entries[0].message.find(token), std::string::npos);

  std::string why;
  std::string decoded = decode_with_zbarimg(drawing, &why);
  if (why.find("not found") != std::string::npos) GTEST_SKIP() << why;
  ASSERT_TRUE(why.empty()) << why;
  EXPECT_EQ(decoded, code + "\n");
}

TEST(BindCode, QrDrawingHasQuietZoneAndHalfBlocks) {
  for (const std::string& data : {std::string("x"), std::string(200, 'A'), bind_code({}, "tok")}) {
    auto text = render_qr_text(data);
    ASSERT_TRUE(text);
    auto rows = cells(*text);
    const size_t w = rows[0].size();
    // Version 1 is 21 modules wide; every version adds 4; plus 4 light modules each side.
    ASSERT_GE(w, 29u);
    EXPECT_EQ((w - 29) % 4, 0u);
    EXPECT_EQ(rows.size(), (w + 1) / 2);
    for (size_t y = 0; y < rows.size(); ++y) {
      ASSERT_EQ(rows[y].size(), w) << y;
      for (size_t x = 0; x < w; ++x) {
        const auto& c = rows[y][x];
        EXPECT_TRUE(c == " " || c == "\u2580" || c == "\u2584" || c == "\u2588") << c;
        bool quiet_column = x < 4 || x >= w - 4;
        bool quiet_row = y < 2 || y >= rows.size() - 2;
        if (quiet_column || quiet_row) {
          EXPECT_EQ(c, " ") << x << "," << y;
        }
      }
    }
    // The finder pattern's top edge: seven dark modules in the upper half of row 2.
    for (size_t x = 4; x < 11; ++x) EXPECT_TRUE(rows[2][x] == "\u2588" || rows[2][x] == "\u2580") << x;
    std::string why;
    std::string decoded = decode_with_zbarimg(*text, &why);
    if (why.find("not found") != std::string::npos) GTEST_SKIP() << why;
    EXPECT_EQ(decoded, data + "\n") << why;
  }
  // The smallest version that holds the data: one byte fits version 1.
  EXPECT_EQ(cells(*render_qr_text("x"))[0].size(), 29u);
}

TEST(BindCode, ACodeTooLargeForAnyQrVersionIsStillPrinted) {
  EXPECT_FALSE(render_qr_text(std::string(3000, '\x7f')));
  std::vector<SocketAddr> many;
  for (int i = 0; i < 200; ++i) many.push_back(addr(("[2001:db8::" + std::to_string(1000 + i) + "]:1325").c_str()));
  ScopedCapture cap;
  std::ostringstream out;
  show_bind_code(out, many, "tok");
  const std::string code = bind_code(many, "tok");
  ASSERT_GT(code.size(), 2953u);
  EXPECT_EQ(out.str(), code + "\nthe bind code is too large for a qr code, enter it by hand\n");
  EXPECT_EQ(cap.capture().count("show bind code as qr code failed", Level::Error), 1u);
}

TEST(BindCode, BoundNodePrintsDeviceAndOwner) {
  std::ostringstream bound;
  EXPECT_TRUE(check_bind(bound, BoundNodeInfo{"5aSixEKdd7UoEkUG", "5r4MYfF6wR2mT1"}));
  EXPECT_EQ(bound.str(), "device: 5aSixEKdd7UoEkUG\nzone's owner: 5r4MYfF6wR2mT1\n");
  std::ostringstream unbound;
  EXPECT_FALSE(check_bind(unbound, std::nullopt));
  EXPECT_EQ(unbound.str(), "");
}

}  // namespace bind_code_test
