// The keyboard filter and the Ctrl+T menu.
#include "linetap.h"

#include <cerrno>
#include <cstring>

// Splits the console's typed bytes between the line and the menu. Outside the menu, cook_buf hands
// each run of bytes up to a Ctrl+T to write_line; once the menu is open, it feeds the bytes one at
// a time to parse_help_state. The first key picks an item, and for a setting the next key goes to
// that setting's row, which stores it in curr_state and has init_comm apply it. Two static
// variables carry the position in the menu from one call to the next, so a choice may arrive split
// over several reads.
static const char menu_key = 0x14; // Ctrl+T

static char err[] = "\nInvalid option\n";
static char leaving[] = "\n\nLeaving menu\n\n";
// The size counts the terminating NUL, hence the minus one; an edit that changes a text's length
// stops the build until its number is changed too.
static_assert(sizeof err - 1 == 16 && sizeof leaving - 1 == 16, "menu messages");
static const char main_text[] =
    "**********Menu***********\n1. Display Current Line Status\n2. Set Bit Rate\n3. Set Data Bits\n4. Set Parity\n5. Set Stop Bits\n6. Set Flow Control\n7. Set Echo Settings\n8. Exit\n9. Leave Menu\n*************************\n";
static_assert(sizeof main_text - 1 == 210, "main menu");
static const char baud_text[] =
    "\n******Set speed *********\n a - 300\n b - 1200\n c - 2400\n d - 4800\n e - 9600\n f - 19200\n g - 38400\n h - 57600\n i - 115200\n*************************\nCommand: ";
static_assert(sizeof baud_text - 1 == 156, "bit-rate menu");
static const char data_bits_text[] =
    "\n******Set Number of Data Bits*********\n 7 - 7 Data Bits\n 8 - 8 Data bits\n*************************\nCommand: ";
static_assert(sizeof data_bits_text - 1 == 109, "data-bits menu");
static const char parity_text[] =
    "\n******Set Pairty*********\n n - No Parity\n e - Even Parity\n o - Odd Parity\n*************************\nCommand: ";
static_assert(sizeof parity_text - 1 == 110, "parity menu");
static const char stop_bits_text[] =
    "\n******Set Number of Stop Bits*********\n 1 - 1 Stop Bit\n 2 - 2 Stop Bits\n*************************\nCommand: ";
static_assert(sizeof stop_bits_text - 1 == 108, "stop-bits menu");
static const char flow_control_text[] =
    "\n******Set Flow Control Type*********\n h - Hardware Flow Control (CTS/RTS)\n s - Software Flow Control (XON/XOFF)\n n - No Flow Control\n*************************\nCommand: ";
static_assert(sizeof flow_control_text - 1 == 169, "flow-control menu");
static const char echo_text[] =
    "\n******Set Echo Type*********\n l - local echo (echo what you type locally)\n r - remote echo (echo what a remote system sends you, back to that system)\n n - No Echoing\n*************************\nCommand: ";
static_assert(sizeof echo_text - 1 == 202, "echo menu");

// 1 from the Ctrl+T that opens the menu until reset_state; cook_buf copies it to the caller's
// menu_active after each menu key.
static int in_escape;
// 0 while the main menu waits for a choice, otherwise the last choice minus '0': 2 to 7 mean that
// submenu waits for its key.
static int help_state;

static void show(const char *text)
{
    if (!write_out(text, strlen(text)) && output_ends_run(errno))
        cleanup_termios(0);
}

static void main_menu() { show(main_text); }

static void reset_state()
{
    in_escape = 0;
    help_state = 0;
    show(leaving);
}

// A key is valid only as one of the listed bytes; NUL would match strchr's terminator.
static bool is_one_of(char key, const char *keys)
{
    return key != '\0' && strchr(keys, key) != nullptr;
}

// One setting's submenu: its screen, the keys it takes, and how a key sets its field.
struct setting_menu {
    const char *text;
    const char *keys;
    // Called only once the key is found in keys, so it checks nothing itself.
    void (*set)(char key);
};
// In the order of the letters on the screen: 'e' - 'a' is 4, which gives 9600. A letter added to
// the row's keys needs a rate here, or the index runs past the end.
static const int baud_keys[] = {300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
static const setting_menu baud_row = {baud_text, "abcdefghi",
                                      [](char key) { curr_state.baud = baud_keys[key - 'a']; }};
// The field gets the character, so '7' is stored as 0x37, not as the number 7.
static const setting_menu data_bits_row = {
    data_bits_text, "78", [](char key) { curr_state.data_bits = static_cast<unsigned char>(key); }};
static const setting_menu parity_row = {parity_text, "neo",
                                        [](char key) { curr_state.parity = key; }};
static const setting_menu stop_bits_row = {
    stop_bits_text, "12", [](char key) { curr_state.stop_bits = static_cast<unsigned char>(key); }};
static const setting_menu flow_control_row = {flow_control_text, "hsn",
                                              [](char key) { curr_state.flow_control = key; }};
static const setting_menu echo_row = {echo_text, "lrn", [](char key) { curr_state.echo = key; }};

static void show_screen(const setting_menu &m) { show(m.text); }

static void take_key(const setting_menu &m, char key)
{
    // A wrong key leaves the setting as it was and gets no second try: parse_help_state closes the
    // menu after it all the same.
    if (!is_one_of(key, m.keys)) {
        show(err);
        return;
    }
    // The field must be stored first, as init_comm sets the device from curr_state.
    m.set(key);
    init_comm();
}

static void baud_menu() { show_screen(baud_row); }
static void data_bits_menu() { show_screen(data_bits_row); }
static void parity_menu() { show_screen(parity_row); }
static void stop_bits_menu() { show_screen(stop_bits_row); }
static void flow_control_menu() { show_screen(flow_control_row); }
static void echo_settings_menu() { show_screen(echo_row); }

static void process_baud_menu(int, char key) { take_key(baud_row, key); }
static void process_data_bits_menu(int, char key) { take_key(data_bits_row, key); }
static void process_parity_menu(int, char key) { take_key(parity_row, key); }
static void process_stop_bits_menu(int, char key) { take_key(stop_bits_row, key); }
static void process_flow_control_menu(int, char key) { take_key(flow_control_row, key); }
static void process_echo_settings_menu(int, char key) { take_key(echo_row, key); }

// The submenus in the order of their main-menu keys, "2" to "7".
struct submenu {
    void (*screen)();
    void (*handler)(int, char);
};
// Both the first key and the state find their row by subtracting two: '4' - '2' and 4 - 2 both
// give the parity row. A new row also needs its case label and a wider range in parse_help_state.
static const submenu submenus[] = {
    {baud_menu, process_baud_menu},
    {data_bits_menu, process_data_bits_menu},
    {parity_menu, process_parity_menu},
    {stop_bits_menu, process_stop_bits_menu},
    {flow_control_menu, process_flow_control_menu},
    {echo_settings_menu, process_echo_settings_menu},
};

static void process_main_menu(int fd, char key)
{
    // Keys are signed: a byte from 0x80 up gives a negative state, which closes the menu.
    help_state = static_cast<signed char>(key) - '0';
    // The state is set before the switch because reset_state, in "1" and "9", must have the last
    // word. Set afterwards, it would stay at 1 or 9, and the first key of the next menu would only
    // close it.
    switch (key) {
    case '1':
        display_state();
        reset_state();
        break;
    case '8':
        show("\n");
        cleanup_termios(0); // ends the run: it never returns
        break;
    case '9': reset_state(); break;
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7': submenus[key - '2'].screen(); break;
    default:
        // "0" and every key that names no item go on to the device.
        write_line(fd, &key, 1);
        break;
    }
}

static void parse_help_state(int fd, char key)
{
    if (help_state == 0) {
        process_main_menu(fd, key);
        return;
    }
    // Other states come from a key that named no item: 'a' gives 49, so the key after it is
    // swallowed and closes the menu. "0" leaves the state at 0, and the main menu goes on waiting.
    if (help_state >= 2 && help_state <= 7)
        submenus[help_state - 2].handler(fd, key);
    reset_state();
}

void cook_buf(int fd, char *buf, int len, int *menu_active)
{
    int i = 0;
    while (i < len) {
        // Tested again for each byte, since a menu can open and close within one buffer: after
        // Ctrl+T, "2exy" picks the bit rate, sets 9600, closes the menu and sends "xy" to the
        // line.
        if (in_escape) {
            parse_help_state(fd, buf[i++]);
            *menu_active = in_escape;
            // Every key read in the menu, one that changes nothing too, applies curr_state to
            // the line again: one that something else changed on the line comes back to this
            // run's settings.
            init_comm();
            continue;
        }
        const char *run = buf + i;
        const char *key =
            static_cast<const char *>(memchr(run, menu_key, static_cast<size_t>(len - i)));
        const char *stop = key ? key : buf + len;
        // The run is empty when Ctrl+T comes first or right after a menu closes; then there is
        // nothing to write.
        if (stop != run)
            write_line(fd, run, static_cast<size_t>(stop - run));
        i = static_cast<int>(stop - buf);
        // True only if a Ctrl+T was found; it is skipped here and never reaches the line. One
        // typed while the menu is open does, through the default case.
        if (i < len) {
            i++;
            main_menu();
            *menu_active = 1;
            in_escape = 1;
        }
    }
}
