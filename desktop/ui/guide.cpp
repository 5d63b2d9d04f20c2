/*
 * Holds the texts of the help as constant tables and draws them in a dialog with the topics on the
 * left and the chosen one on the right. A topic is known by its index in the table, and the index
 * of the open one is kept in the window memory, where no entry means that the dialog is closed.
 * Help buttons look a topic up by its title and write that index. On a later pass guide_window
 * reads it, draws from a local copy, and writes back a new choice or removes the entry. The texts
 * live as long as the program, so views of them are passed around freely.
 */
#include "desktop/ui/guide.hpp"

#include <imgui.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/kit.hpp"
#include "desktop/ui/window_memory.hpp"

namespace quorvel::desktop {

namespace {

// Each topic has up to two lists: steps in order, which guide_list numbers, and remarks, which it
// bullets. A comma ends an item, while literals with none between them are joined, so the third
// item here is one text over two lines. Dropping a comma between two items still compiles and
// silently merges them.
constexpr std::string_view machines_how[] = {
    "Add a machine and run the command that appears there. It is online a moment later.",
    "The three dots show its addresses, its tags and the networks behind it.",
    "When something does not work there, Show logs under the three dots shows what Quorvel's programs wrote on it: "
    "the machine's, and the app's of everyone who uses it.",
};
constexpr std::string_view machines_good[] = {
    "Machines need no open port and no public address.",
    "You only see machines that a rule under Access gives you something on.",
    "Reading the logs needs the read permission there, and the machine records who read them.",
};
constexpr std::string_view terminals_how[] = {"Open one from Machines.", "Split the view to see several at once."};
constexpr std::string_view terminals_good[] = {
    "A shell goes on for a while when your connection breaks, and you come back to the same place."};
// Quotes and apostrophes beyond ASCII are written as their UTF-8 bytes, three escapes for each
// mark, so the text does not depend on the encoding the compiler assumes for the source.
constexpr std::string_view screens_how[] = {
    "Choose a machine. It must have a desktop, and a rule must allow \xE2\x80\x9CUse the screen\xE2\x80\x9D."};
constexpr std::string_view screens_good[] = {"Activity shows who looked at a screen and when, but not what was on it."};
constexpr std::string_view files_how[] = {"Choose a machine and browse.", "Drop files on the window to upload them."};
constexpr std::string_view files_good[] = {
    "A transfer goes on where it stopped when the connection breaks, and is checked at the end."};
constexpr std::string_view ports_how[] = {
    "An admin allows the port under Access.",
    "Open the port here, and point your program at localhost and that number.",
};
constexpr std::string_view ports_good[] = {
    "A host in the network behind a machine works too: enter its name, such as printer.office.lan, as the host. The "
    "machine looks it up each time, and a rule for that address must allow the port.",
    "Choose the private network instead if you want to use many services, or use them by name.",
};
constexpr std::string_view devices_how[] = {
    "An admin allows \xE2\x80\x9CUse serial devices\xE2\x80\x9D under Access.",
    "Choose the machine, find its ports, and attach one.",
    "Point your program at the pseudo-terminal, the address or the COM port shown.",
};
constexpr std::string_view devices_good[] = {
    "On Windows, programs that accept a Wi-Fi adapter use the address. A COM port needs a virtual COM port pair "
    "driver.",
    "Adapters that keep the timing themselves work over a distance; cables driven bit by bit do not.",
};
constexpr std::string_view people_how[] = {
    "Invite somebody by email address.",
    "Remove a person or a single device when it should have no access.",
};
constexpr std::string_view people_good[] = {
    "Admins can change everything in the network. Members can only use what rules allow."};
constexpr std::string_view access_how[] = {
    "Choose who the rule is for, which machines, and what it allows.",
    "Use tags, such as \xE2\x80\x9Cprod\xE2\x80\x9D, so that one rule counts for many machines.",
};
// The opening quote stands in a literal of its own before "Effective" because a hex escape takes
// in every hex digit that follows. Written together, \x9CE would be read as one escape too large
// for a char. "Ports" or "Use" could follow directly, since P and U are not hex digits; words that
// begin with A to F, a to f or a digit cannot.
constexpr std::string_view access_good[] = {
    "Ports have rules of their own, because they let other programs through.",
    "A change works at once, also for connections that are open.",
    "\xE2\x80\x9C"
    "Effective access\xE2\x80\x9D at the bottom shows what all rules add up to.",
    "Behind a machine, a name such as nas.office.lan becomes rules for the addresses it has when you save.",
};
// DEVICE and DOMAIN are shown as they stand: guide_list hands an item's text on unchanged, with no
// name of the user's network put in.
constexpr std::string_view names_how[] = {
    "Every device is DEVICE.DOMAIN; the domain is at the top, with a button to copy it. Admins can rename it.",
    "Add a name, for example wiki.DOMAIN, and choose the machine, address or host behind a machine it stands for.",
    "Choose whether the network\xE2\x80\x99s servers replace each computer\xE2\x80\x99s own, or only answer the "
    "network\xE2\x80\x99s names and listed domains.",
};
constexpr std::string_view names_good[] = {
    "It counts on computers while their private network is on.",
    "Every machine has a name of its own already. You need nothing here for that.",
    "After a rename, the old domain keeps working for 30 days.",
    "Machines without the app find the network\xE2\x80\x99s names too, while their agent runs.",
};
constexpr std::string_view activity_how[] = {
    "Filter by person, machine or time.",
    "\xE2\x80\x9CVerify log\xE2\x80\x9D checks that no record was changed or removed.",
};
constexpr std::string_view activity_good[] = {"What people type in a terminal or see on a screen is not recorded."};
constexpr std::string_view updates_how[] = {
    "Press Update next to one, or Update all.",
    "Each one installs the new version itself, and comes back.",
};
constexpr std::string_view updates_good[] = {
    "They install only a version that Quorvel signed.",
    "Machines are gone for about a minute, and open terminals on them end.",
    "Where somebody works in the app, the app asks them first.",
};
constexpr std::string_view network_how[] = {
    "Let your other devices reach this computer under This computer, Remote access.",
    "Make a key under Joining for machines or devices that join without an invite.",
    "Put in a relay of your own under Relays to keep all traffic on it.",
};
constexpr std::string_view network_good[] = {
    "Settings has this device\xE2\x80\x99s name and how the app behaves.",
    "A key that you revoke stops working; devices that joined with it stay.",
    "Relays only ever see encrypted packets.",
};
constexpr std::string_view console_how[] = {"Open it here. The link works once, only for you."};
constexpr std::string_view console_good[] = {"Every time it is opened is in the activity.",
                                             "End it here when you are done."};
constexpr std::string_view signed_how[] = {
    "Remove devices of admins that do not belong there, under People.",
    "Turn on signed rules here, and write down the recovery code that appears.",
    "Keep the code away from your computers, for example on paper.",
};
// The literal is broken before "All" for the same reason as before "Effective" above: A is a hex
// digit and would become part of the escape.
constexpr std::string_view signed_good[] = {
    "For you nothing changes: the app signs by itself.",
    "New devices that sign in wait until an admin says yes.",
    "It cannot be turned off again.",
    "The code is for when all admins\xE2\x80\x99 devices are lost. Without it, nobody can change the network any "
    "more then.",
    "Then sign in on another device, by email or with an invite, choose \xE2\x80\x9c" "All admins\xE2\x80\x99 "
    "devices are lost\xE2\x80\x9d there, and type the code.",
    "Networks behind machines need it.",
};
constexpr std::string_view subnets_how[] = {
    "Turn on signed rules under Network, Who decides.",
    "Under Machines, open the three dots of a machine that is in that network, and add the network, such as "
    "192.168.1.0/24.",
    "Add a rule under Access that says who may use which addresses and ports there.",
    "Turn on the private network on the computer that you want to use it from.",
};
constexpr std::string_view subnets_good[] = {
    "Then https://192.168.1.20 works from anywhere, as if you were there.",
    "The number after the slash says how large it is: /24 is 192.168.1.0 to 192.168.1.255, and /32 is one address.",
    "A computer that is in a network with the same addresses itself uses its own.",
    "Ping does not work there.",
};
constexpr std::string_view exits_how[] = {
    "Turn on signed rules under Network, Who decides.",
    "On the machine, turn on \xE2\x80\x9CLet my devices use this computer\xE2\x80\x99s internet\xE2\x80\x9D under "
    "Network, This computer, Remote access. Or run \xE2\x80\x9Cquorveld exit offer\xE2\x80\x9D there.",
    "Approve it under Machines, and add a rule under Access that says who may use it.",
    "On the device, choose it under Network, This computer, Private network, or in the menu of the Quorvel icon.",
};
// "Directly" begins with a hex digit as well, so its opening quote is kept in a separate literal.
constexpr std::string_view exits_good[] = {
    "Names are looked up through it too, and IPv6 goes through it or is stopped.",
    "If it goes away, internet traffic stops instead of leaving without it, until you choose "
    "\xE2\x80\x9C"
    "Directly\xE2\x80\x9D.",
    "Your machines and, if you like, your local network are still reached directly.",
    "Ping does not work through it.",
};
constexpr std::string_view privnet_how[] = {
    "Turn it on. Your system asks for an administrator once.",
    "Allow the ports under Access.",
    "Open for example http://web-1.DOMAIN in your browser.",
};
constexpr std::string_view privnet_good[] = {
    "It starts with the computer, before anybody signs in.",
    "Everything else goes to the internet as before. This does not hide where you are.",
};
constexpr std::string_view ssh_how[] = {"Allow port 22 of the machine under Access.",
                                        "Turn it on, and use the names that appear here."};
constexpr std::string_view ssh_good[] = {
    "You do not need it for the terminals and files of this app, which do not use SSH.",
    "The machine\xE2\x80\x99s own SSH server still asks for a key or a password.",
    "Turning it off leaves your SSH settings as they were.",
};
constexpr std::string_view remote_how[] = {
    "Turn it on under Network, This computer. It appears under Machines on your other devices."};
constexpr std::string_view remote_good[] = {
    "Only people that a rule allows something can use it.",
    "On Windows and Linux servers it starts with the computer, before anybody signs in.",
};
// Safety has remarks but no steps. Its entry in the table passes an empty list for them, and
// guide_list then leaves out the heading too.
constexpr std::string_view safety_good[] = {
    "Devices connect directly when they can. Otherwise a relay passes the packets on. It cannot read or change them.",
    "A relay and the network\xE2\x80\x99s server see which devices talk to each other, when and how much.",
    "Somebody who gets hold of a relay can slow you down or cut you off, but not listen.",
};

// In each entry come the title, the introduction, the steps and the remarks. The position is the
// topic's index: it orders the list on the left, is what the window memory holds, and tells the
// scroll areas apart. The title is also the key that guide_topic_from_name compares exactly, so
// after a change of title, callers that still pass the old one get no help button, and nothing
// reports it.
constexpr GuideTopic topics[] = {
    {"Machines",
     "The computers of your network that you can use from here. From each one you can open a terminal, its screen, "
     "its files and its ports.",
     machines_how, machines_good},
    {"Terminals",
     "Command lines on your machines, as if you sat in front of them. Several can be open next to each other.",
     terminals_how, terminals_good},
    {"Screens", "The desktop of a machine, with its mouse, keyboard and clipboard.", screens_how, screens_good},
    {"Files", "The files of a machine. You can download, upload, rename and delete, also whole folders.", files_how,
     files_good},
    {"Ports",
     "Brings one service of a machine to this computer, for example a database or a web page. Your programs then "
     "find it on localhost.",
     ports_how, ports_good},
    {"Devices",
     "Brings a serial device of a machine to this computer, such as a diagnostic scanner plugged into a PC at a "
     "workshop. Your program then opens it as if it were plugged in here.",
     devices_how, devices_good},
    {"People", "Who belongs to your network, with which devices, and what each of them can reach.", people_how,
     people_good},
    {"Access", "The rules that say who may do what on which machine. Whatever no rule allows is refused.", access_how,
     access_good},
    {"Names",
     "Under Network. How the computers of your network find names: own names for services, servers for a "
     "company\xE2\x80\x99s domains, and lists of names that nobody should reach.",
     names_how, names_good},
    {"Activity", "Who did what, where and when: commands, files, screens, ports and every change to the network.",
     activity_how, activity_good},
    {"Updates", "Which version of Quorvel every machine and app has, and updating them from here.", updates_how,
     updates_good},
    {"Network",
     "How this computer takes part in your network, and for admins the network\xE2\x80\x99s own settings. Everybody "
     "has the tab This computer: whether the network may reach this computer, the private network, SSH, and leaving "
     "the network. Admins also have Joining (how devices come in, how long their access lasts, keys for joining, and "
     "company sign-in), Relays, Names (DNS) and Who decides (signed rules).",
     network_how, network_good},
    {"Console",
     "Your network on its website, for looking at it in a browser. Everything that changes the network is done here "
     "in the app.",
     console_how, console_good},
    {"Who decides",
     "Signed rules. Without them, the network\xE2\x80\x99s server says who may do what, and the machines believe it. "
     "With them, the admins\xE2\x80\x99 devices sign every change, and each machine checks the signature itself. "
     "Somebody who breaks into the server can then not give themselves access.",
     signed_how, signed_good},
    {"Networks behind machines",
     "Also called subnets. A machine makes the network it is in reachable for your other devices, so that you can "
     "use a printer, a camera, a router or a server where Quorvel cannot run.",
     subnets_how, subnets_good},
    {"Exits",
     "A machine that your other devices send all their internet traffic through, as if they were where it is: on a "
     "caf\xC3\xA9\xE2\x80\x99s network, or to reach a service that only answers at home or at the office.",
     exits_how, exits_good},
    {"Private network",
     "Gives every machine an address and a name that all programs on this computer can use: browsers, databases, "
     "anything. Only your devices reach them.",
     privnet_how, privnet_good},
    {"SSH", "Lets programs that only know SSH reach your machines, such as ssh, scp, git, Ansible and some editors.",
     ssh_how, ssh_good},
    {"Remote access",
     "Makes this computer one of the machines, so that your other devices can open its terminals, files and screen.",
     remote_how, remote_good},
    {"Safety",
     "Everything between two devices is encrypted on the one and decrypted on the other. Each device has a key of "
     "its own that never leaves it.",
     {},
     safety_good},
};
// Adding or removing a topic stops the build here until guide_topic_count is changed with it.
static_assert(std::size(topics) == guide_topic_count);

// The window memory's entry of the open topic.
ImGuiID help_key() { return ui_memory_key("help"); }

// One of a topic's two lists under its heading, numbered or bulleted;
// nothing at all for an empty list.
void guide_list(std::string_view heading, std::span<const std::string_view> items, bool numbered) {
  // Leaving before the gap and the heading are drawn keeps an empty list from showing a heading
  // with nothing under it.
  if (items.empty()) return;
  vspace(8);
  // The font is taken from ui_fonts() at the time of drawing, not kept, because a change of zoom
  // builds the fonts again and makes earlier pointers invalid. The pop restores the page's font
  // before the items are drawn.
  ImGui::PushFont(ui_fonts().semibold14);
  plain_label(heading);
  ImGui::PopFont();
  // Both edges are measured once, while the cursor is at the left margin. With x at 8 and 400
  // available, right is 408 for every item. Measuring after SameLine would give the smaller width
  // that is left beside the marker, which added to x would put the edge too far left.
  const float x = ImGui::GetCursorPosX();
  const float right = x + ImGui::GetContentRegionAvail().x;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Indexes start at 0 and the shown numbers at 1, so the first step reads "1.". The other
    // marker is the UTF-8 form of the bullet character.
    const std::string marker = numbered ? std::to_string(i + 1) + "." : std::string("\xE2\x80\xA2");
    ImGui::SetCursorPosX(x);
    coloured_label(marker, colour::accent);
    // A nonzero offset given to SameLine counts from the window's left edge, not from the end of
    // the marker. Texts therefore line up in one column whether the marker is a bullet, "1." or a
    // wider "10.".
    ImGui::SameLine(x + points(20));
    // Pushed after the marker, so that the marker keeps its accent colour, and popped within the
    // same pass, so that the style stack stays balanced however many items there are.
    ImGui::PushStyleColor(ImGuiCol_Text, vec4(colour::muted));
    plain_label(items[i], right);
    ImGui::PopStyleColor();
  }
}

}  // namespace

// The span covers the constant table, so it and references to its entries stay valid for the whole
// run. Positions in it are the indexes that open_guide takes.
std::span<const GuideTopic> guide_topics() { return topics; }

// The match is exact, including case: "Terminals" gives 1, "terminals" gives nothing. It is made
// against the stored title, not the shown one, so "Who decides" gives 13 while "Signed rules"
// gives nothing.
std::optional<std::size_t> guide_topic_from_name(std::string_view term) {
  const auto all = guide_topics();
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i].title == term) return i;
  return std::nullopt;
}

// Changes only what the list and the heading display. Lookups and the tooltip of guide_help_button
// go on using the stored title, which is why one topic can have two names.
std::string_view guide_shown_title(const GuideTopic& topic) {
  return topic.title == "Who decides" ? std::string_view("Signed rules") : topic.title;
}

// Opening while another topic is open just switches to the new one, as there is a single entry.
// The index is stored without a range check; the drawing code limits it to the last topic. The
// value type must be the same here, in guide_open_topic and in close_guide.
void open_guide(std::size_t topic) { set_ui_memory_value<std::uint64_t>(help_key(), topic); }

// The test is for the presence of an entry, not for its value: index 0 is the topic Machines and
// counts as open.
std::optional<std::size_t> guide_open_topic() {
  const auto topic = ui_memory_value<std::uint64_t>(help_key());
  if (!topic) return std::nullopt;
  return static_cast<std::size_t>(*topic);
}

// Closing removes the entry instead of storing a special index, so every stored number means an
// open dialog.
void close_guide() { remove_ui_memory_value<std::uint64_t>(help_key()); }

// Draws a help button for the topic of that title and opens the topic when pressed. For a term
// that is no title it draws nothing at all, so callers can pass one without checking it first.
void guide_help_button(std::string_view term) {
  const auto topic = guide_topic_from_name(term);
  if (!topic) return;
  // The term is copied into a string because a string_view cannot be joined to a literal with +.
  const std::string tooltip = "What is \xE2\x80\x9C" + std::string(term) + "\xE2\x80\x9D?";
  if (icon_only_button(Icon::help, tooltip)) open_guide(*topic);
}

namespace {

// Reads and changes the caller's index in place. After a click, rows further down already compare
// with the new index, while rows above were drawn with the old one; the highlight is right
// everywhere on the next frame.
void guide_topic_list(std::size_t& selected) {
  const auto all = guide_topics();
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Selectable needs text that ends in a null character, which a string_view does not promise,
    // hence the copy.
    const std::string title(guide_shown_title(all[i]));
    // The index on the ID stack keeps rows apart for the toolkit even if two topics were shown
    // under the same title.
    ImGui::PushID(static_cast<int>(i));
    if (ImGui::Selectable(title.c_str(), i == selected)) selected = i;
    record_item(title, true);
    ImGui::PopID();
  }
}

void guide_topic_body(std::size_t selected) {
  const auto all = guide_topics();
  // An index past the end falls back to the last topic: with 20 topics, 99 becomes 19. The
  // subtraction relies on the table not being empty, which holds because it is a constant with
  // entries.
  const GuideTopic& topic = all[std::min(selected, all.size() - 1)];
  heading_label(guide_shown_title(topic));
  plain_label(topic.text);
  guide_list("How to use it", topic.how_to, true);
  guide_list("Good to know", topic.good_to_know, false);
}

void guide_window_columns(std::size_t& selected, float height) {
  // The list is drawn before the text, so a click on a topic changes what the right side shows in
  // the same frame. EndChild is called whatever BeginChild returns, as the toolkit requires for
  // child windows.
  ImGui::BeginChild("##guide-topics", {points(200), height}, false);
  guide_topic_list(selected);
  ImGui::EndChild();
  ImGui::SameLine(0, points(14));
  // One scroll area per topic: coming back to a topic finds it where it
  // was left.
  const std::size_t shown = std::min(selected, guide_topics().size() - 1);
  // The ID must be pushed before BeginChild, since the child's identity, and with it its scroll
  // position, is made from the ID stack and its name. Limiting the index first makes the ID that
  // of the topic really drawn.
  ImGui::PushID(static_cast<int>(shown));
  // A width of 0 takes what the topic list and the gap leave of the row.
  ImGui::BeginChild("help-text", {0, height}, false);
  guide_topic_body(shown);
  ImGui::EndChild();
  ImGui::PopID();
}

}  // namespace

// Takes and returns points at zoom 1. The window's height less 170 is used between the two limits:
// 600 gives 430, 1000 is held at 470, and 300 gives 200 rather than 130.
float tall_dialog_content_height(float window_height) { return std::clamp(window_height - 170, 200.f, 470.f); }

// The display's size is in pixels and the limits are in points, so the height is divided by the
// zoom first and scaled again at the end. At zoom 2, a window 1200 pixels high counts as 600
// points, which gives 430 points or 860 pixels. A zoom that is not above zero counts as 1, which
// avoids a division by zero.
float tall_dialog_content_pixels() {
  const float zoom = points(1);
  return points(tall_dialog_content_height(ImGui::GetIO().DisplaySize.y / (zoom > 0 ? zoom : 1)));
}

// Meant to be called on each frame: without an entry in the window memory it returns at once, and
// otherwise it draws the dialog and settles afterwards what the entry becomes.
void guide_window() {
  const auto open = guide_open_topic();
  if (!open) return;
  // The contents work on a copy, so the window memory stays as it was while they are drawn, and
  // the copy can be compared with the old index afterwards.
  std::size_t selected = *open;
  const float height = tall_dialog_content_pixels();
  bool close = false;
  // The contents capture selected and close by reference, so both hold the outcome of this frame
  // once modal_dialog has returned.
  const bool shown = modal_dialog("help-window", "Help", 720, [&](bool&) {
    guide_window_columns(selected, height);
    vspace(8);
    if (plain_button(std::nullopt, "Close")) close = true;
  });
  // Closing comes first: a dialog that is no longer shown, or whose Close button was pressed,
  // loses its entry even if the choice changed too. Writing the choice back in that case would
  // open the dialog again on the next frame. With neither a close nor a new choice, nothing is
  // written.
  if (!shown || close)
    close_guide();
  else if (selected != *open)
    open_guide(selected);
}

}  // namespace quorvel::desktop
