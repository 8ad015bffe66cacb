// The package's /etc/config/quib_client as the client reads it: every key the
// client asks for is there, every option there is one the client (or the init
// script) uses, and the values land in the settings record as written.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/test_support.h"
#include "log/log.h"
#include "tests/support/capture.h"

namespace {

struct uci_option_t {
    std::string section;
    std::string key;
    std::string value;
};

struct uci_file_t {
    std::vector<std::string> sections;  // in file order; type and name are one word
    std::vector<uci_option_t> options;  // in file order
};

// Parses the one layout `uci commit` writes: "\nconfig <type> '<name>'\n",
// then "\toption <key> '<value>'\n" lines, a blank line at the very end.
// Anything else is a failure, so a hand-edited layout shows here before a
// commit on the board rewrites it.
static bool parse_committed(const std::string &text, uci_file_t *out, std::string *why)
{
    std::istringstream in(text);
    std::string line;
    size_t number = 0;
    bool blank_before = false;
    while (std::getline(in, line)) {
        number++;
        const std::string where = "line " + std::to_string(number) + ": ";
        if (line.empty()) {
            blank_before = true;
            continue;
        }
        char type[64], name[64], key[64], value[256], rest;
        if (sscanf(line.c_str(), "config %63[a-z_] '%63[a-z_]'%c", type, name, &rest) == 2) {
            if (!blank_before || line != std::string("config ") + type + " '" + name + "'") {
                *why = where + "not the committed form of a section: " + line;
                return false;
            }
            if (strcmp(type, name) != 0) {
                *why = where + "the section's type differs from its name: " + line;
                return false;
            }
            out->sections.push_back(name);
        } else if (sscanf(line.c_str(), "\toption %63[a-z_] '%255[^']'%c", key, value, &rest) == 2 &&
                   line == std::string("\toption ") + key + " '" + value + "'") {
            // An empty value would not even match; libuci drops such options
            // on reading, so the client would find the key missing.
            if (blank_before || out->sections.empty()) {
                *why = where + "an option outside a section: " + line;
                return false;
            }
            out->options.push_back({out->sections.back(), key, value});
        } else {
            *why = where + "not the committed form of an option: " + line;
            return false;
        }
        blank_before = false;
    }
    if (text.size() < 2 || text.compare(text.size() - 2, 2, "\n\n") != 0 || text[0] != '\n') {
        *why = "the file must start with a blank line and end with one";
        return false;
    }
    return true;
}

static std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

static const char *const level_words[] = {"ERROR", "WARNING", "INFO", "DEBUG", "TRACE", "INSANE"};

static std::string level_text(uint32_t level)
{
    return level < 6 ? level_words[level] : std::to_string(level);
}

// The account a resolved id belongs to, so that the record's ids compare with
// the names the file gives.
static std::string user_name(uint32_t uid)
{
    const struct passwd *pw = getpwuid(uid);
    return pw ? pw->pw_name : "uid " + std::to_string(uid);
}

static std::string group_name(uint32_t gid)
{
    const struct group *gr = getgrgid(gid);
    return gr ? gr->gr_name : "gid " + std::to_string(gid);
}

// Each option of the file and the record's field in the file's notation.
struct field_t {
    const char *section;
    const char *key;
    std::string (*shown)();
};

static const field_t fields[] = {
    {"server", "host", [] { return std::string(app_config.server_host); }},
    {"server", "port", [] { return std::to_string(app_config.server_port); }},
    {"server", "user", [] { return std::string(app_config.server_user); }},
    {"server", "password", [] { return std::string(app_config.server_password); }},
    {"server", "reconnect_spread", [] { return std::to_string(app_config.server_reconnect_spread); }},
    {"device", "description", [] { return std::string(app_config.device_description); }},
    {"device", "network", [] { return std::string(app_config.device_network); }},
    {"device", "ip", [] { return std::string(app_config.device_ip); }},
    {"device", "mtu", [] { return std::to_string(app_config.device_mtu); }},
    {"device", "configure", [] { return std::string(app_config.device_configure ? "1" : "0"); }},
    {"device", "offload", [] { return std::string(app_config.device_offload ? "1" : "0"); }},
    {"keepalive", "idle", [] { return std::to_string(app_config.keepalive_idle); }},
    {"keepalive", "interval", [] { return std::to_string(app_config.keepalive_interval); }},
    {"keepalive", "count", [] { return std::to_string(app_config.keepalive_count); }},
    {"log", "level", [] { return level_text(app_config.log_level); }},
    {"log", "syslog", [] { return std::string(app_config.log_syslog ? "1" : "0"); }},
    {"webadmin", "enable", [] { return std::string(app_config.webadmin_enable ? "1" : "0"); }},
    {"webadmin", "host", [] { return std::string(app_config.webadmin_host); }},
    {"webadmin", "port", [] { return std::to_string(app_config.webadmin_port); }},
    {"webadmin", "log_level", [] { return level_text(app_config.webadmin_log_level); }},
    {"webadmin", "log_buf_limit", [] { return std::to_string(app_config.webadmin_log_buf_limit); }},
    {"process", "user", [] { return user_name(app_config.process_uid); }},
    {"process", "group", [] { return group_name(app_config.process_gid); }},
};

// The package's account exists on the board alone, and the client refuses a
// name it can't resolve. These stand in for it here: a group other than the
// user's own, so that leaving process.group out changes the record.
static const char here_user[] = "nobody";
static const char here_group[] = "users";

// The switch of the init script; the client never asks for it.
static const char init_section[] = "server";
static const char init_key[] = "enabled";

// Optional keys the file names at the client's own default, so that a user
// sees them: left out they change nothing, the other value does.
static const struct {
    const char *section;
    const char *key;
    const char *other;
} shipped_defaults[] = {
    {"device", "configure", "0"},
    {"device", "offload", "1"},
};

static const std::string *find(const uci_file_t &file, const char *section, const char *key)
{
    for (const uci_option_t &o : file.options)
        if (o.section == section && o.key == key)
            return &o.value;
    return nullptr;
}

static std::string render(const uci_file_t &file, const uci_option_t *skip = nullptr)
{
    std::string text;
    for (const std::string &section : file.sections) {
        text += "\nconfig " + section + " '" + section + "'\n";
        for (const uci_option_t &o : file.options)
            if (o.section == section && &o != skip)
                text += "\toption " + o.key + " '" + o.value + "'\n";
    }
    return text + "\n";
}

class DefaultConfig : public ::testing::Test {
protected:
    void SetUp() override
    {
        text_ = read_file(QUIB_DEFAULT_UCI);
        std::string why;
        ASSERT_TRUE(parse_committed(text_, &file_, &why)) << why;
        char pattern[] = "/tmp/quib_default_uci_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/quib_client";
        const struct passwd *pw = getpwnam(here_user);
        const struct group *gr = getgrnam(here_group);
        have_here_ = pw && gr && pw->pw_uid != 0 && gr->gr_gid != 0 && gr->gr_gid != pw->pw_gid;
    }
    static std::string no_here_account()
    {
        return std::string("this machine has no user '") + here_user + "' and group '" + here_group +
               "' (not its own) to stand in for the package's account";
    }
    void TearDown() override
    {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    // Loads text through the client's UCI reader. The store's own messages go
    // to stderr; they are kept out of the test's output.
    int load(const std::string &text, std::vector<std::string> *errors)
    {
        std::ofstream(path_, std::ios::binary) << text;
        LogMark mark;
        StreamCapture err(stderr);
        int rc = parse_app_config(path_.c_str(), true);
        *errors = mark.at(LOG_LEVEL_ERROR);
        return rc;
    }
    // The file with the account of this machine in place of the package's.
    uci_file_t here() const
    {
        uci_file_t here = file_;
        for (uci_option_t &o : here.options) {
            if (o.section == "process" && o.key == "user")
                o.value = here_user;
            if (o.section == "process" && o.key == "group")
                o.value = here_group;
        }
        return here;
    }
    // The file with the admin server on, so that the client reads every key.
    static uci_file_t with_webadmin_on(uci_file_t file)
    {
        for (uci_option_t &o : file.options)
            if (o.section == "webadmin" && o.key == "enable")
                o.value = "1";
        return file;
    }
    const std::string *value(const char *section, const char *key) const
    {
        return find(file_, section, key);
    }

    std::string text_;
    uci_file_t file_;
    std::string dir_;
    std::string path_;
    bool have_here_ = false;  // here_user and here_group exist, the group not the user's own
};

TEST_F(DefaultConfig, SectionsAndOptionsAreTheClientsOwn)
{
    EXPECT_EQ(file_.sections,
              (std::vector<std::string>{"server", "device", "keepalive", "log", "webadmin", "process"}));
    // The parse above accepted the layout; writing the model back out the way
    // a commit does must give the file byte for byte.
    EXPECT_EQ(render(file_), text_);
    std::vector<std::string> unknown;
    for (const uci_option_t &o : file_.options) {
        bool known = o.section == init_section && o.key == init_key;
        for (const field_t &f : fields)
            known = known || (o.section == f.section && o.key == f.key);
        if (!known)
            unknown.push_back(o.section + "." + o.key);
    }
    EXPECT_EQ(unknown, std::vector<std::string>{});
}

TEST_F(DefaultConfig, LoadsAsShippedWithoutAnError)
{
    if (!have_here_)
        GTEST_SKIP() << no_here_account();
    std::vector<std::string> errors;
    // The client treats each key as required, or logs a missing optional one,
    // so a key it reads that the file lacks fails here. The init script's
    // switch is in the file and must not disturb the load. The account is
    // this machine's; the shipped one is checked below.
    const uci_file_t shipped = here();
    ASSERT_EQ(load(render(shipped), &errors), 0);
    EXPECT_EQ(errors, std::vector<std::string>{});
    EXPECT_FALSE(app_config.webadmin_enable);

    const uci_file_t on = with_webadmin_on(shipped);
    ASSERT_EQ(load(render(on), &errors), 0);
    EXPECT_EQ(errors, std::vector<std::string>{});
    for (const field_t &f : fields) {
        SCOPED_TRACE(std::string(f.section) + "." + f.key);
        const std::string *expected = find(on, f.section, f.key);
        ASSERT_NE(expected, nullptr);
        if (strcmp(f.key, "enable") == 0)
            EXPECT_EQ(f.shown(), "1");
        else
            EXPECT_EQ(f.shown(), *expected);
    }
}

TEST_F(DefaultConfig, EachOptionChangesTheLoadWhenLeftOut)
{
    if (!have_here_)
        GTEST_SKIP() << no_here_account();
    const uci_file_t on = with_webadmin_on(here());
    std::vector<std::string> errors;
    ASSERT_EQ(load(render(on), &errors), 0);
    const app_config_t full = app_config;
    for (const uci_option_t &o : on.options) {
        SCOPED_TRACE(o.section + "." + o.key);
        int rc = load(render(on, &o), &errors);
        bool same = rc == 0 && memcmp(&app_config, &full, sizeof(full)) == 0;
        const char *other = nullptr;
        for (const auto &d : shipped_defaults)
            if (o.section == d.section && o.key == d.key)
                other = d.other;
        // Only the init script's switch, and a key at its default, may go
        // unnoticed by the client; the other value of such a key may not.
        EXPECT_EQ(same, (o.section == init_section && o.key == init_key) || other);
        if (other) {
            uci_file_t changed = on;
            for (uci_option_t &c : changed.options)
                if (c.section == o.section && c.key == o.key)
                    c.value = other;
            rc = load(render(changed), &errors);
            EXPECT_FALSE(rc == 0 && memcmp(&app_config, &full, sizeof(full)) == 0) << "set to " << other;
        }
    }
}

// A user who knows the sample INI file finds each key it sets here too.
TEST_F(DefaultConfig, NamesEveryKeyTheSampleIniSets)
{
    std::istringstream ini(read_file(QUIB_SAMPLE_INI));
    std::string line, section;
    std::vector<std::string> missing;
    size_t keys = 0;
    while (std::getline(ini, line)) {
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == ';' || line[start] == '#')
            continue;
        if (line[start] == '[') {
            section = line.substr(start + 1, line.find(']') - start - 1);
            continue;
        }
        size_t eq = line.find('=');
        ASSERT_NE(eq, std::string::npos) << line;
        std::string key = line.substr(start, line.find_last_not_of(" \t", eq - 1) + 1 - start);
        keys++;
        if (!value(section.c_str(), key.c_str()))
            missing.push_back(section + "." + key);
    }
    EXPECT_GT(keys, 0u);
    EXPECT_EQ(missing, std::vector<std::string>{});
}

TEST_F(DefaultConfig, IsOffAndHoldsNoUsableSecret)
{
    const struct {
        const char *section;
        const char *key;
        const char *value;
    } cases[] = {
        {init_section, init_key, "0"},
        {"server", "password", "unset"},  // the init script refuses to start on it
        {"server", "reconnect_spread", "20"},  // a fleet must not come back in step
        {"log", "syslog", "0"},           // procd logs stdout; both would log each line twice
        {"webadmin", "enable", "0"},
        {"webadmin", "host", "127.0.0.1"},  // no authentication: the board alone, once turned on
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.section) + "." + c.key);
        const std::string *v = value(c.section, c.key);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(*v, c.value);
    }
}

// The shipped file, account and all, is what the client loads on the board.
// Here the package's account does not exist, and the client must refuse it by
// name: a process section it failed to read would start it as root instead.
TEST_F(DefaultConfig, NamesThePackagesAccount)
{
    const std::string *user = value("process", "user");
    const std::string *group = value("process", "group");
    ASSERT_NE(user, nullptr);
    ASSERT_NE(group, nullptr);
    if (getpwnam(user->c_str()))
        GTEST_SKIP() << "this machine has a user '" << *user << "', as the board has";
    std::vector<std::string> errors;
    EXPECT_EQ(load(text_, &errors), CONFIG_BAD_ACCOUNT);
    EXPECT_EQ(errors,
              std::vector<std::string>{"Config 'process.user' value '" + *user + "' is no user of this system.\n"});
}

}  // namespace
