// Command-line definition and its mapping onto `Cli`.
#include "common/cli.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "common/drop_key.hpp"
#include "common/local_file.hpp"
#include "common/printable.hpp"
#include "common/utf8.hpp"

namespace hushpost {
namespace {

constexpr int USAGE_STATUS = 2;

const CLI::Validator& utf8_text() {
  static const CLI::Validator validator(
      [](std::string& value) -> std::string {
        return is_utf8(value) ? std::string() : "invalid UTF-8 was detected";
      },
      "", "UTF8");
  return validator;
}

// Everything the parser fills in, before it becomes a `Cli`.
struct Parsed {
  std::string server{DEFAULT_SERVER};
  bool insecure = false;
  Upload upload{{}, {}, {}, std::string(DEFAULT_EXPIRY), false, false, false};
  Download download;
  std::optional<std::filesystem::path> upload_password_file;
  std::optional<std::filesystem::path> download_password_file;
  std::string help_topic;
};

// The message, the usage line of the command in use (help() follows the chosen
// subcommand), and a pointer to --help; status 2.
[[noreturn]] void usage_error(const CLI::App& app, std::string_view message) {
  const std::string help = app.help();
  const std::size_t usage = help.find("Usage:");
  const std::string usage_line =
      usage == std::string::npos ? "" : help.substr(usage, help.find('\n', usage) - usage);
  std::cerr << "error: " << message << "\n\n" << usage_line
            << "\n\nFor more information, try '--help'.\n";
  std::exit(USAGE_STATUS);
}

// Every option takes one value, and given twice is an error rather than a replacement.
CLI::Option* single(CLI::Option* option) {
  return option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

CLI::Option* flag(CLI::App& app, const std::string& name, bool& target, const std::string& help) {
  return app.add_flag(name, target, help)
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
      ->disable_flag_override();
}

CLI::Option* json_flag(CLI::App& command, bool& target) {
  return flag(command, "--json", target,
              "Print the result as one JSON object on standard output instead of the plain "
              "output (members: see man hushpost); a failure prints {\"error\", \"causes\"} "
              "there too, besides the usual report on standard error");
}

// -p and --password-file. The -p value is not bound to a variable: the parser sees only
// its mask, and the password itself is taken from the arguments (Arguments::take).
void password_options(CLI::App& command, const std::string& password_help,
                      const std::string& prompt_help,
                      std::optional<std::filesystem::path>& password_file) {
  CLI::Option* given = single(command.add_option("-p,--password"))
                            ->description(password_help +
                                          ". Other users of this machine can see it in the "
                                          "process list while the command starts; without -p "
                                          "or --password-file it is " +
                                          prompt_help + " on the terminal, unseen")
                            ->type_name("PASSWORD")
                            ->check(utf8_text());
  single(command.add_option("--password-file", password_file,
                            "Read the password from the first line of FILE (- for standard "
                            "input), for scripts: it never shows in the process list"))
      ->type_name("FILE")
      ->excludes(given);
}

void define(CLI::App& app, Parsed& p) {
  app.set_version_flag("-V,--version", "hushpost " + std::string(VERSION), "Print version");
  app.set_help_flag("-h,--help", "Print help");
  app.require_subcommand(0, 1);
  app.fallthrough(false);

  single(app.add_option("-s,--server", p.server,
                        "Server base URL (e.g. " + std::string(DEFAULT_SERVER) +
                            "). The CLI talks to the same /v2 HTTP routes the browser uses; system "
                            "root certificates are trusted, so a publicly-issued cert just works"))
      ->type_name("SERVER")
      ->capture_default_str()
      ->check(utf8_text());
  flag(app, "--insecure", p.insecure,
       "Skip TLS certificate verification. Use only against a self-hosted dev server with a "
       "self-signed cert (the production server is fronted by a publicly-issued cert)");

  CLI::App* upload = app.add_subcommand("upload", "Upload a file and print the drop key");
  upload->set_help_flag("-h,--help", "Print help");
  upload->add_option("file", p.upload.files,
                     "Files or folders to upload (- for standard input); several, or a folder, "
                     "go as one tar archive")
      ->type_name("FILE")
      ->required();
  single(upload->add_option("--name", p.upload.name,
                            "The file name the receiver gets (default: the file's own name, "
                            "\"stdin\" for standard input)"))
      ->type_name("NAME")
      ->check(utf8_text());
  password_options(*upload,
                   "Password that protects the drop (required by the recipient to download)",
                   "asked for twice (Enter alone generates one)", p.upload_password_file);
  flag(*upload, "--generate-password", p.upload.generate_password,
       "Generate a strong password (100 bits: four groups of five letters and digits that "
       "cannot be confused) instead of asking for one; it is shown on the terminal, and with "
       "--json it is in the result")
      ->excludes("--password")
      ->excludes("--password-file");
  single(upload->add_option("-e,--expiry", p.upload.expiry,
                            "How long until the drop expires (e.g. 30m, 24h, 7d). Maximum: 7d"))
      ->type_name("EXPIRY")
      ->capture_default_str()
      ->check(utf8_text());
  flag(*upload, "--multi-use", p.upload.multi_use,
       "Allow multiple downloads until the drop expires. By default a drop disappears after one "
       "successful download; with this flag set, anyone with the link and password can "
       "re-download for the entire expiry window (capped at 200 downloads per drop)");
  json_flag(*upload, p.upload.json);

  CLI::App* download =
      app.add_subcommand("download", "Download a drop by key and save it to disk");
  download->set_help_flag("-h,--help", "Print help");
  download->add_option("drop_key", p.download.drop_key, "Drop key returned by upload")
      ->type_name("DROP_KEY")
      ->required()
      ->check(utf8_text());
  password_options(*download, "Password used when the drop was uploaded", "asked for",
                   p.download_password_file);
  single(download->add_option("-o,--output", p.download.output,
                              "Where to save the file (defaults to the original filename)"))
      ->type_name("OUTPUT");
  flag(*download, "-x,--extract", p.download.extract,
       "Unpack a tar drop (several files or a folder) into the working directory, or into "
       "the folder given with -o (created if missing); every entry is checked first, and "
       "nothing that exists is replaced. Another drop is saved as a file there");
  json_flag(*download, p.download.json);

  CLI::App* help = app.add_subcommand(
      "help", "Print this message or the help of the given subcommand(s)");
  help->set_help_flag();
  help->add_option("command", p.help_topic, "The subcommand whose help to print")
      ->type_name("COMMAND");
}

// An option as it stands on the command line, and where its value is: args[value_index]
// from value_offset on (value_index is -1 for a flag given alone).
struct OptionUse {
  const CLI::Option* option;
  std::string_view name;
  int value_index = -1;
  std::size_t value_offset = 0;
};

const CLI::Option* find_option(const CLI::App& command, std::string_view name) {
  for (const CLI::Option* option : command.get_options()) {
    if (option->check_name(std::string(name))) return option;
  }
  return nullptr;
}

const CLI::App* find_subcommand(const CLI::App& app, std::string_view name) {
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->get_name() == name) return sub;
  }
  return nullptr;
}

// The options of the command line, read the way the parser reads them, up to "--": those
// of the root before the subcommand's name, then those of that subcommand only (options
// do not fall through to the root). A value that an option requires is the next
// argument, whatever it looks like.
std::vector<OptionUse> option_uses(const CLI::App& app, const std::vector<std::string>& args) {
  const CLI::App* command = &app;
  std::vector<OptionUse> uses;
  const int count = static_cast<int>(args.size());
  for (int i = 1; i < count; ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') {
      if (command == &app) {
        if (const CLI::App* sub = find_subcommand(app, arg)) command = sub;
      }
      continue;
    }
    const bool long_form = arg[1] == '-';
    const std::size_t equals = arg.find('=');
    // "--name=value", "-xvalue"; else the value, if any, is the next argument.
    const std::size_t name_end = long_form ? std::min(equals, arg.size()) : 2;
    const CLI::Option* option = find_option(*command, arg.substr(0, name_end));
    if (option == nullptr) continue;
    OptionUse use{option, arg.substr(0, name_end)};
    if (name_end < arg.size()) {
      use.value_index = i;
      use.value_offset = name_end + (long_form ? 1 : 0);
    } else if (option->get_expected_min() > 0 && i + 1 < count) {
      use.value_index = ++i;
    }
    uses.push_back(use);
  }
  return uses;
}

// CLI11 takes "--flag=true" as the plain flag; here a flag takes no value at all, like
// "--flag=false" already. Read after a successful parse, so the usage line is the command's.
void refuse_flag_values(const CLI::App& app, const std::vector<OptionUse>& uses) {
  for (const OptionUse& use : uses) {
    if (use.option->get_expected_max() == 0 && use.value_index >= 0) {
      usage_error(app, std::string(use.name.substr(2)) + " was given a disallowed flag override");
    }
  }
}

// What stands for a password in the parser's copy: as long, and as valid UTF-8 or not,
// so that the parser accepts or refuses the command line as it would the password.
char mask_byte(std::string_view password) { return is_utf8(password) ? 'x' : '\xff'; }

// Prints the help of the root or of a named subcommand on stdout and exits with 0.
[[noreturn]] void print_help(const CLI::App& app, const std::string& root_help,
                             const std::string& topic) {
  if (topic.empty()) {
    std::cout << root_help;
    std::exit(0);
  }
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->get_name() == topic) {
      std::cout << sub->help(app.get_name());
      std::exit(0);
    }
  }
  usage_error(app, "the subcommand '" + topic + "' wasn't recognized");
}

// The prompt reads the controlling terminal, not standard input (which may carry a file).
bool terminal_available() {
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

Arguments Arguments::take(int argc, char** argv) {
  Arguments arguments;
  arguments.texts_.assign(argv, argv + argc);
  CLI::App app;
  Parsed p;
  define(app, p);
  for (const OptionUse& use : option_uses(app, arguments.texts_)) {
    if (use.value_index < 0 || !use.option->check_name("--password")) continue;
    std::string& copy = arguments.texts_[static_cast<std::size_t>(use.value_index)];
    const std::string_view value = std::string_view(copy).substr(use.value_offset);
    const char mask = mask_byte(value);
    // Given twice, the parser refuses the command line; the last one is kept meanwhile.
    arguments.password_ = SecretText::copy_of(value);
    std::fill(copy.begin() + static_cast<std::ptrdiff_t>(use.value_offset), copy.end(), mask);
    char* shown = argv[use.value_index] + use.value_offset;
    std::memset(shown, 'x', std::strlen(shown));
  }
  return arguments;
}

Arguments::~Arguments() {
  for (std::string& text : texts_) wipe(text);
}

Cli Cli::parse(Arguments arguments) {
  CLI::App app("Upload and download hushposts", "hushpost");
  Parsed p;
  define(app, p);
  // Once a subcommand is chosen, help() describes that subcommand; keep the root's own.
  const std::string root_help = app.help();

  if (arguments.texts_.size() <= 1) {
    std::cerr << root_help;
    std::exit(USAGE_STATUS);
  }
  try {
    // The parser takes its arguments last first, and consumes them from the back. They
    // hold the password's mask only.
    std::vector<std::string> reversed(arguments.texts_.rbegin(), arguments.texts_.rend() - 1);
    app.parse(std::move(reversed));
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();  // the root's, or that of the subcommand it was given to
    std::exit(0);
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << "\n";
    std::exit(0);
  } catch (const CLI::ParseError& e) {
    usage_error(app, e.what());
  }

  refuse_flag_values(app, option_uses(app, arguments.texts_));

  const std::vector<CLI::App*> chosen = app.get_subcommands();
  if (chosen.empty()) usage_error(app, "a subcommand is required but one was not provided");
  const CLI::App& sub = *chosen.front();
  if (sub.get_name() == "help") print_help(app, root_help, p.help_topic);

  const auto password_source = [&](std::optional<std::filesystem::path> file, bool generated) {
    const CLI::Option* given = sub.get_option_no_throw("--password");
    PasswordSource source{given != nullptr && given->count() > 0
                              ? std::move(arguments.password_)
                              : std::nullopt,
                          std::move(file)};
    // Without a terminal to ask on, a password is required of the command line.
    if (!generated && !source.given && !source.file && !terminal_available()) {
      usage_error(app,
                  "--password is required\nhint: use --password-file FILE (- for standard "
                  "input), or run hushpost on a terminal to be asked for it at the prompt");
    }
    return source;
  };
  Cli cli{std::move(p.server), p.insecure, Upload{}};
  if (sub.get_name() == "upload") {
    // A generated password must reach someone: the terminal, or the JSON result.
    if (p.upload.generate_password && !p.upload.json && ::isatty(STDERR_FILENO) == 0) {
      usage_error(app,
                  "--generate-password needs standard error on a terminal to show the "
                  "password, or --json to return it");
    }
    const bool reads_stdin =
        std::ranges::find(p.upload.files, std::filesystem::path("-")) != p.upload.files.end();
    if (reads_stdin && p.upload_password_file == std::filesystem::path("-")) {
      usage_error(app, "--password-file - cannot be used with upload -: both read standard input");
    }
    if (p.upload.name && p.upload.name->empty()) usage_error(app, "--name cannot be empty");
    if (reads_stdin && p.upload.files.size() > 1) {
      usage_error(app, "- (standard input) must be the only file");
    }
    // Each argument is stored under its last component: two alike would collide.
    std::set<std::string> names;
    for (const std::filesystem::path& file : p.upload.files) {
      if (p.upload.files.size() > 1 && !names.insert(entry_name(file)).second) {
        usage_error(app, "two files or folders would both be stored as " +
                             printable(entry_name(file)) + "; give them different names");
      }
    }
    p.upload.password =
        password_source(std::move(p.upload_password_file), p.upload.generate_password);
    cli.command = std::move(p.upload);
  } else if (sub.get_name() == "download") {
    auto drop_key = clean_drop_key(p.download.drop_key);
    if (!drop_key) usage_error(app, drop_key.error());
    p.download.drop_key = std::move(*drop_key);
    if (p.download.json && p.download.output == std::filesystem::path("-")) {
      usage_error(app, "--json cannot be used with --output -");
    }
    if (p.download.extract && p.download.output == std::filesystem::path("-")) {
      usage_error(app, "--extract cannot be used with --output -");
    }
    p.download.password = password_source(std::move(p.download_password_file), false);
    cli.command = std::move(p.download);
  } else {
    usage_error(app, "the subcommand '" + sub.get_name() + "' wasn't recognized");
  }
  return cli;
}

}  // namespace hushpost
