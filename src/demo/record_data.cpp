/*
 * Holds the demo workspace's content as constant tables and hands them out as read-only spans, so
 * callers read the rows in place instead of copying the tables. Rows refer to each other in two
 * ways: clients and people by their position counted from 1, projects, tasks and wiki pages by
 * key. The small team and invoice-line arrays stand before the tables whose spans point at them.
 * ClientNo, PersonNo and ProjectByKey resolve such references and stop the run on a bad one. Days
 * stay relative here; the record builders turn them into dates.
 */
#include "demo/record_data.h"

#include <array>

#include "demo/abort.h"

namespace oxvane::demo {
namespace {

// Row order is the client number used by projects and invoices, and ClientRecords counts crm_id
// from the same order: the first row gets CRM-1001, the sixth CRM-1006. A row inserted in the
// middle renumbers the clients after it, so a new one belongs at the end, with kClientCount
// raised. Each row keeps only a reference to its firm, which lives in kClientFirms. Storage counts
// units of 10^9 bytes, so 12.5 becomes 12500000000. Days as client are positive and are negated
// when the date is made.
const std::array<ClientData, kClientCount> kClients = {{
    {kClientFirms[0], "Food & Beverage", "hello", "+49 30 5550 1200", "#8B5E3C",
     "Specialty coffee roaster with **three cafés** and an online shop.\n"
     "\n"
     "- Main contact: Mara Jensen, owner\n"
     "- Prefers calls before 11:00\n",
     true, 900, 12.5, "gold"},
    {kClientFirms[1], "Retail", "info", "+49 40 5550 2290", "#2E7D32",
     "Outdoor retailer with twelve stores. The brand refresh is finished and live in every "
     "store.\n",
     true, 640, 4.2, "silver"},
    {kClientFirms[2], "Healthcare", "kontakt", "+49 89 5550 3300", "#1565C0",
     "Private clinic group with four locations. **Strict data protection requirements**: "
     "patient data stays in the EU and every release is reviewed by their IT team.\n",
     true, 380, 48, "gold"},
    {kClientFirms[3], "Media", "verlag", "+49 221 5550 4410", "#6A1B9A",
     "Independent publisher of literary fiction. The new author website starts soon.\n", true, 120,
     1.5, "bronze"},
    {kClientFirms[4], "Energy", "mitglieder", "+49 341 5550 5520", "#F9A825",
     "Renewable energy cooperative with 2,400 members. The member dashboard is **on hold** "
     "until the next general assembly.\n",
     true, 300, 22, "silver"},
    {kClientFirms[5], "Culture", "office", "+43 1 5550 6630", "#C62828",
     "Annual city music festival. We are negotiating the contract for the festival app.\n", false,
     60, 0.8, "bronze"},
}};

// Row order is the person number: 1 is the project lead, 3 the designer, 6 the account manager.
// Teams, task assignees and time entries use these numbers, so swapping two rows hands one
// person's work to the other without an error, as both numbers stay in range. If kTeamSize grows
// without a new row here, the array still compiles and ends in a person with an empty key.
const std::array<PersonData, kTeamSize> kPeople = {{
    {"frieda", "Frieda Lindqvist", "Project Lead", "frieda", 95,
     "planning, scrum, client communication", 1600,
     "Keeps every project on schedule and every client in the loop, and runs the **weekly "
     "planning** of the studio.",
     "#5C6BC0"},
    {"jonas", "Jonas Becker", "Developer", "jonas", 85, "go, svelte, postgresql", 1100,
     "Builds the back ends and APIs behind our shops and portals.", "#26A69A"},
    {"amelie", "Amélie Roux", "Designer", "amelie", 80, "ui design, branding, illustration", 900,
     "Designs interfaces and brand identities, from the first sketch to the *last pixel*.",
     "#EC407A"},
    {"tomasz", "Tomasz Nowak", "Developer", "tomasz", 85, "typescript, react native, testing", 500,
     "Writes our mobile apps and the tests that keep them working.", "#29B6F6"},
    {"elif", "Elif Hoffmann", "Content Strategist", "elif", 70, "copywriting, seo, research", 700,
     "Plans and writes the content that makes our clients' sites worth reading.", "#FFA726"},
    {"kofi", "Kofi Mensah", "Account Manager", "kofi", 75, "sales, contracts, invoicing", 1300,
     "Looks after offers, contracts and invoices, and takes the first call of every new client.",
     "#8D6E63"},
}};

// Members are person numbers in link order. ProjectData keeps only a span, so these arrays need
// static storage and must be declared before kProjects. Each task's assignee in kTasks is also on
// the team of its project; the builders do not compare the two, so keep them in step by hand.
constexpr int kShopTeam[] = {1, 2, 3, 5};
constexpr int kBrandTeam[] = {3, 5, 6};
// Not in numeric order: person 4 is linked before person 3, and sorting the list would change
// that.
constexpr int kPortalTeam[] = {1, 2, 4, 3};
constexpr int kAuthorsTeam[] = {3, 5};
constexpr int kDashboardTeam[] = {2, 4};
constexpr int kFestivalTeam[] = {1, 4, 3};

// Status is fixed text and does not follow from the dates, so the two must agree by hand: the Done
// project runs from -120 to -20, wholly before the run day, and the Planned ones start at 10 and
// 30. Tasks stay inside their project's span; the shop's go-live falls on day 30, the project's
// last. Tasks, time entries, invoices and meetings name a project by its key, so a renamed key
// must be changed there too. Keys must be unique, as ProjectByKey returns the first match.
const std::array<ProjectData, 6> kProjects = {{
    {"shop", 1, "Online Shop Relaunch", "Active", 42000, -60, 30,
     "## Goals\n"
     "\n"
     "- A subscription checkout for coffee beans\n"
     "- Products imported from the roastery's stock list\n"
     "- Fast pages on mobile\n",
     kShopTeam, "#8B5E3C", "#F4A261"},
    {"brand", 2, "Brand Refresh", "Done", 18000, -120, -20,
     "New logo, colour palette and typography for every store and the web shop.", kBrandTeam,
     "#2E7D32", "#A5D6A7"},
    {"portal", 3, "Patient Portal", "Active", 65000, -30, 90,
     "## Scope\n"
     "\n"
     "> Patients book, move and cancel appointments online, and every clinic sees its "
     "calendar in one place.\n"
     "\n"
     "The portal starts with one pilot clinic.\n",
     kPortalTeam, "#1565C0", "#90CAF9"},
    {"authors", 4, "Author Website", "Planned", 12000, 10, 70,
     "A website for the publisher's authors, their books and reading dates.", kAuthorsTeam,
     "#6A1B9A", "#CE93D8"},
    {"dashboard", 5, "Energy Dashboard", "On hold", 38000, -45, 45,
     "A live view of the cooperative's solar and wind output for its members. Paused until the "
     "next general assembly.",
     kDashboardTeam, "#F9A825", "#FFF59D"},
    {"festival", 6, "Festival App 2027", "Planned", 27000, 30, 150,
     "The festival app for 2027: programme, site map and a personal timetable.", kFestivalTeam,
     "#C62828", "#FFAB91"},
}};

// Row order becomes sort_order, 1 to 22. Parents and predecessors stand above the tasks that name
// them and belong to the same project. Subtasks lie within their parent's days: wireframes (-44 to
// -35) and visual design (-34 to -20) together fill the shop design's -44 to -20, and their 20 and
// 40 hours add up to its 60. A milestone has no due day and an estimate of 0. Progress is a
// percentage set by hand, so a task moved to Done needs its 100 as well.
const std::array<TaskData, 22> kTasks = {{
    {"shop-discovery", "shop", "Discovery & requirements", "Done", "High", -60, -45, 100, 24, "",
     "", 1, "#5C6BC0", "Workshops with the owner and the café leads; **requirements** signed off."},
    {"shop-design", "shop", "Shop design", "Done", "High", -44, -20, 100, 60, "", "shop-discovery",
     3, "#EC407A", "Wireframes and visual design of the shop, *mobile first*."},
    {"shop-design-wire", "shop", "Wireframes", "Done", "Medium", -44, -35, 100, 20, "shop-design",
     "", 3, "#F48FB1", ""},
    {"shop-design-visual", "shop", "Visual design", "Done", "Medium", -34, -20, 100, 40,
     "shop-design", "shop-design-wire", 3, "#F48FB1", ""},
    {"shop-dev", "shop", "Shop development", "In progress", "High", -19, 20, 55, 120, "",
     "shop-design", 2, "#26A69A", "Catalogue, cart and checkout on the new shop system."},
    {"shop-dev-sub", "shop", "Subscription checkout", "In progress", "Urgent", -10, 12, 40, 50,
     "shop-dev", "", 2, "#80CBC4", "Monthly bean subscriptions with the **payment provider**."},
    {"shop-dev-import", "shop", "Product import", "Review", "Medium", -19, -5, 90, 16, "shop-dev",
     "", 2, "#80CBC4", "Nightly import of the roastery's `stock.csv`."},
    {"shop-content", "shop", "Product texts", "To do", "Medium", 0, 18, 0, 30, "", "shop-design", 5,
     "#FFA726", "Texts for all 40 coffees, with origin and *tasting notes*."},
    {"shop-golive", "shop", "Go-live online shop", "Backlog", "Urgent", 30, std::nullopt, 0, 0, "",
     "shop-dev", 1, "#E53935", "**Milestone**: the new shop goes live."},
    {"portal-security", "portal", "Security concept", "Review", "Urgent", -30, -5, 85, 40, "", "",
     1, "#5C6BC0", "Threat model, data flows and the **GDPR** record of processing."},
    {"portal-ux", "portal", "UX for appointment booking", "In progress", "High", -20, 15, 60, 45,
     "", "", 3, "#EC407A", "Booking flow tested with real patients."},
    {"portal-api", "portal", "Appointment API", "In progress", "High", -10, 40, 30, 90, "",
     "portal-security", 2, "#26A69A", "REST API over the clinics' scheduling system."},
    {"portal-app", "portal", "Mobile app shell", "To do", "Medium", 20, 75, 0, 80, "", "portal-ux",
     4, "#29B6F6", ""},
    {"portal-pilot", "portal", "Pilot with one clinic", "Backlog", "High", 80, std::nullopt, 0, 0,
     "", "portal-api", 1, "#E53935", "**Milestone**: the portal runs in the first clinic."},
    {"brand-logo", "brand", "Logo & colours", "Done", "High", -120, -80, 100, 50, "", "", 3,
     "#EC407A", ""},
    {"brand-guide", "brand", "Brand guidelines", "Done", "Medium", -79, -25, 100, 30, "",
     "brand-logo", 5, "#FFA726", "The brand guidelines as a PDF for every store."},
    {"authors-kickoff", "authors", "Kick-off workshop", "To do", "Medium", 10, 12, 0, 8, "", "", 5,
     "#FFA726", ""},
    {"authors-design", "authors", "Design concept", "Backlog", "Medium", 13, 40, 0, 35, "",
     "authors-kickoff", 3, "#EC407A", ""},
    {"dashboard-proto", "dashboard", "Dashboard prototype", "Review", "Low", -45, -10, 70, 40, "",
     "", 2, "#26A69A", "Clickable prototype with *sample data* from two wind farms."},
    {"dashboard-charts", "dashboard", "Live charts", "Backlog", "Low", -9, 45, 10, 60, "",
     "dashboard-proto", 4, "#29B6F6", ""},
    {"festival-concept", "festival", "App concept", "Backlog", "Medium", 30, 60, 0, 40, "", "", 1,
     "#5C6BC0", ""},
    {"festival-release", "festival", "App store release", "Backlog", "High", 150, std::nullopt, 0,
     0, "", "festival-concept", 4, "#E53935", "**Milestone**: the app is in both stores."},
}};

// TimeEntryRecords runs through these rows once for each of kTimeEntryWeeks weeks, giving 12 x 3 =
// 36 entries. A row's index decides its weekday offset, start hour and length, so moving a row
// changes all three. The entry number is built with a literal 12, this array's size: with a 13th
// row, that row in week 0 and the first row in week 1 would both become entry-13. The project is
// repeated beside the task and must be the task's own. One task may appear twice, as portal-ux
// does for two people.
const std::array<TimeEntryRow, 12> kTimeEntryPattern = {{
    {"shop-discovery", 1, "shop", "Requirements workshop"},
    {"shop-design-wire", 3, "shop", "Wireframes checkout"},
    {"shop-design-visual", 3, "shop", "Product page design"},
    {"shop-dev-import", 2, "shop", "CSV import script"},
    {"shop-dev-sub", 2, "shop", "Payment provider integration"},
    {"shop-dev", 2, "shop", "Cart and catalogue"},
    {"portal-security", 1, "portal", "Threat model session"},
    {"portal-ux", 3, "portal", "User test preparation"},
    {"portal-api", 2, "portal", "Scheduling API spike"},
    {"dashboard-proto", 2, "dashboard", "Prototype charts"},
    {"brand-guide", 5, "brand", "Style guide copy"},
    {"portal-ux", 4, "portal", "Accessibility review"},
}};

// Position gives the item its key: the second line here becomes inv-brand-1-2, so swapping lines
// swaps the contents of two records. Only quantity and unit price are kept; the amounts, here 6500
// + 3200 = 9700 in all, are worked out by LineAmount.
constexpr InvoiceLine kBrand1[] = {{"Logo design", 1, 6500},
                                   {"Colour palette & typography", 1, 3200}};
// 4800 + 2 x 1200 = 7200. With the first brand invoice that makes 16900, within the project's
// budget of 18000.
constexpr InvoiceLine kBrand2[] = {{"Brand guidelines (PDF)", 1, 4800}, {"Workshop day", 2, 1200}};
// Hours times hourly rate: 24 x 95 = 2280 and 60 x 80 = 4800. The quantities equal the estimates
// of shop-discovery and shop-design, and the prices the rates of their assignees; the numbers are
// separate copies, so a change to one side has to be repeated on the other.
constexpr InvoiceLine kShop1[] = {{"Discovery & requirements", 24, 95}, {"Shop design", 60, 80}};
// Bills 50 of the 120 hours estimated for shop-dev and all 16 of shop-dev-import, at the
// assignee's 85: 4250 + 1360 = 5610.
constexpr InvoiceLine kShop2[] = {{"Shop development (first half)", 50, 85},
                                  {"Product import", 16, 85}};
constexpr InvoiceLine kPortal1[] = {{"Security concept", 40, 95}};
// A unit price need not be the assignee's rate: these lines charge 90 and 100, while the people on
// the two tasks have rates of 80 and 85. The sum is 2250 + 3000 = 5250.
constexpr InvoiceLine kPortal2[] = {{"UX research", 25, 90},
                                    {"Appointment API (milestone 1)", 30, 100}};
constexpr InvoiceLine kDashboard1[] = {{"Dashboard prototype", 40, 85}};
// Flat prices use a quantity of 1, so the amount equals the unit price: 950 + 2500 = 3450.
constexpr InvoiceLine kAuthors1[] = {{"Kick-off workshop", 1, 950},
                                     {"Concept phase (deposit)", 1, 2500}};

// The due day is the issue day plus kInvoiceTermDays, while the status is fixed text that has to
// fit it. inv-portal-1, issued on -35, was due on -21 and is Overdue; inv-shop-2, issued on -5, is
// due on 9 and still Sent. Changing the term can break this match, and the note on inv-shop-2
// spells out the 14 days as well. Client and project are written separately, so the client must be
// the one the project names.
const std::array<InvoiceData, 8> kInvoices = {{
    {"inv-brand-1", 2, "brand", "Paid", -100, "Thank you for the great collaboration!", kBrand1},
    {"inv-brand-2", 2, "brand", "Paid", -25, "", kBrand2},
    {"inv-shop-1", 1, "shop", "Paid", -40, "", kShop1},
    {"inv-shop-2", 1, "shop", "Sent", -5, "Payable within **14 days**.", kShop2},
    {"inv-portal-1", 3, "portal", "Overdue", -35, "Second reminder sent.", kPortal1},
    {"inv-portal-2", 3, "portal", "Sent", -3, "", kPortal2},
    {"inv-dashboard-1", 5, "dashboard", "Paid", -15, "", kDashboard1},
    {"inv-authors-1", 4, "authors", "Draft", 0,
     "Check the deposit amount with Kofi before sending.", kAuthors1},
}};

// The start is a full hour and the length is in minutes, so 15 and 90 mean 15:00 to 16:30. Both
// ends are placed on the same day, so a meeting must finish before midnight. Titles may repeat, as
// the four weekly calls show; only the key tells them apart. Their days -7, 0, 7 and 14 keep them
// a week apart. MeetingRecords passes the day through Workday, while project and task dates use
// their offsets directly, so a kick-off and its project's start need not share a date.
const std::array<MeetingData, 18> kMeetings = {{
    {"m-shop-kickoff", "Kick-off: Online Shop Relaunch", "shop",
     "Copper Kettle Coffee, head office", -60, 10, 120,
     "Agree on the **scope** and the launch date."},
    {"m-brand-final", "Brand refresh: final presentation", "brand", "Video call", -22, 14, 60,
     "Logo and guidelines approved by the *management board*."},
    {"m-portal-kickoff", "Kick-off: Patient Portal", "portal", "Lindenhof Kliniken, room 2.14", -30,
     9, 180,
     "- Data protection requirements\n"
     "- Choosing the pilot clinic\n"},
    {"m-shop-review1", "Design review shop", "shop", "Studio", -21, 15, 90, ""},
    {"m-portal-security", "Security review", "portal", "Video call", -6, 11, 90,
     "Walk through the **threat model** with the clinics' IT team."},
    {"m-dashboard-hold", "Dashboard: status call", "dashboard", "Video call", -12, 16, 30,
     "Project on hold; next check after the general assembly."},
    {"m-shop-weekly1", "Weekly: Online Shop", "shop", "Video call", -7, 9, 30, ""},
    {"m-shop-weekly2", "Weekly: Online Shop", "shop", "Video call", 0, 9, 30, ""},
    {"m-shop-weekly3", "Weekly: Online Shop", "shop", "Video call", 7, 9, 30, ""},
    {"m-shop-weekly4", "Weekly: Online Shop", "shop", "Video call", 14, 9, 30, ""},
    {"m-portal-ux", "User test: appointment booking", "portal", "Lindenhof Kliniken", 3, 10, 240,
     "Five patients try the booking flow; *two observers* take notes."},
    {"m-authors-kickoff", "Kick-off: Author Website", "authors", "Papierboot Verlag, office", 10,
     10, 120, ""},
    {"m-shop-golive", "Go-live online shop", "shop", "Studio", 30, 8, 240,
     "Launch checklist, payment tests and the **go/no-go** at noon."},
    {"m-festival-pitch", "Festival app: concept pitch", "festival", "Stadtklang Festival, office",
     35, 13, 90, ""},
    {"m-portal-steering", "Steering committee portal", "portal", "Lindenhof Kliniken", 45, 14, 120,
     ""},
    {"m-portal-pilot", "Pilot launch preparation", "portal", "Video call", 78, 10, 60, ""},
    {"m-festival-design", "Festival app: design review", "festival", "Studio", 70, 15, 90, ""},
    {"m-year-review", "Year review with Sonnenfeld Energie eG", "dashboard",
     "Sonnenfeld Energie eG", 60, 11, 60, ""},
}};

// Pages stand in tree order, each below its parent, and the row order becomes one sort_order
// counted across the whole tree: welcome is 1, onboarding 2, tools 3, and processes 5 after hours.
// Only the root has an empty parent. Adjacent literals join without a separator, so each Markdown
// line needs its own \n, and the blank lines between blocks are part of the text. The welcome page
// writes its links as #onboarding and #tools, the same words as those pages' keys.
const std::array<WikiPageData, 9> kWikiPages = {{
    {"welcome", "", "Welcome to Halbton",
     "# Halbton Digitalagentur GmbH\n"
     "\n"
     "This wiki is an ordinary table of Oxvane, shown with the wiki view: every page is a "
     "record of `wiki_pages`, the tree comes from `parent_id` and the order of the pages from "
     "`sort_order`.\n"
     "\n"
     "## Your first steps\n"
     "\n"
     "1. Read the [onboarding plan](#onboarding) for your first week.\n"
     "2. Look through the [tools we use](#tools) and ask for your accounts.\n"
     "3. Questions? Ask Frieda about projects and Kofi about clients and contracts.\n"
     "\n"
     "> **Tip:** drag a page in the tree to move it up or down, or drop it onto another page "
     "to nest it there.\n"},
    {"onboarding", "welcome", "Onboarding",
     "# Onboarding\n"
     "\n"
     "| Day | What happens |\n"
     "|---|---|\n"
     "| Monday | Welcome breakfast, laptop and accounts |\n"
     "| Tuesday | Walk through the running projects with Frieda |\n"
     "| Wednesday | Pair with a colleague on a real task |\n"
     "| Friday | Demo of the week and a short feedback round |\n"
     "\n"
     "- [x] Sign the contract\n"
     "- [ ] Set up two-factor sign-in\n"
     "- [ ] Book your first hours in `time_entries`\n"},
    {"tools", "onboarding", "Tools we use",
     "# Tools we use\n"
     "\n"
     "- **Oxvane** for clients, projects, tasks, time tracking and invoices\n"
     "- Video calls for everything that is not in the studio\n"
     "- A shared drive for large design files\n"
     "\n"
     "A custom endpoint is a few lines of JavaScript:\n"
     "\n"
     "```javascript\n"
     "response.json({ greeting: \"Hello from Halbton!\" });\n"
     "```\n"},
    {"hours", "onboarding", "Working hours",
     "# Working hours\n"
     "\n"
     "Our core hours are **10:00 to 15:00**; plan the rest of the day as it suits you.\n"
     "\n"
     "Book your time daily in `time_entries`. The billable hours of each project are summed "
     "up by the rollup `logged_hours`.\n"},
    {"processes", "welcome", "Processes",
     "# Processes\n"
     "\n"
     "Every project runs the same way, from the first call with the client to the final "
     "invoice.\n"},
    {"kickoff", "processes", "Project kick-off",
     "# Project kick-off\n"
     "\n"
     "1. Create the client and the project.\n"
     "2. Add the project team in the links column `team`.\n"
     "3. Plan the tasks with start and due dates, so they show in the Gantt view.\n"
     "4. Schedule the kick-off meeting in the calendar view of `meetings`.\n"},
    {"review", "processes", "Code review",
     "# Code review\n"
     "\n"
     "Every change is reviewed by a second person before it is merged. Reviews look at "
     "correctness first and style last.\n"},
    {"invoicing", "processes", "Invoicing",
     "# Invoicing\n"
     "\n"
     "Invoices live in `invoices`, their lines in `invoice_items`. The total of an invoice "
     "is a rollup over its lines, and the PDF comes from the document template **Invoice** "
     "(documents view).\n"},
    {"brand", "welcome", "Brand",
     "# Brand\n"
     "\n"
     "Our logo, colours and style guide are attached to this page.\n"},
}};

// The published flag and the day are set separately: the four published posts lie before the run
// day, the draft has day 7 and false. Tags are one comma-separated string and are passed on
// unsplit. BlogPostRecords does not put the two cover colours into the record's fields.
const std::array<BlogPostData, 5> kBlogPosts = {{
    {"post-coffee", "How we relaunched a coffee shop online",
     "Copper Kettle Coffee sells its beans online again, now with subscriptions.",
     "## The challenge\n"
     "\n"
     "Three cafés, a roastery and a shop that no longer worked on phones.\n"
     "\n"
     "## Our approach\n"
     "\n"
     "- Workshops with the owner and the café leads\n"
     "- A mobile-first design\n"
     "- A subscription checkout for beans\n",
     "case study, e-commerce", -12, true, "#6D4C41", "#FFCC80"},
    {"post-accessibility", "Accessibility is not optional",
     "Five checks we run on every project before it goes live.",
     "Before a site goes live we check:\n"
     "\n"
     "1. Every image has a text alternative.\n"
     "2. Colours have enough contrast.\n"
     "3. Everything works with the keyboard alone.\n"
     "4. Forms name their fields and their errors.\n"
     "5. Pages keep working at 200% zoom.\n"
     "\n"
     "> An accessible site is a better site for everyone.\n",
     "accessibility, design", -30, true, "#00695C", "#80CBC4"},
    {"post-brand", "A fresh look for Northtrail Outfitters",
     "New logo, new colours, twelve stores.",
     "The new brand is now **live in all twelve stores** and in the web shop.",
     "case study, branding", -18, true, "#1B5E20", "#C5E1A5"},
    {"post-team", "Meet the team: Tomasz", "Tomasz builds our mobile apps.",
     "Tomasz writes our mobile apps, and *every feature comes with automated tests*.", "team", -5,
     true, "#0277BD", "#81D4FA"},
    {"post-draft", "Planning the festival app (draft)", "How we plan the Stadtklang festival app.",
     "Draft -- not published yet.", "draft, mobile", 7, false, "#B71C1C", "#FFCDD2"},
}};

}  // namespace

// Each span points at an array with static storage, so it stays valid for the rest of the run and
// may be kept by the caller.
std::span<const ClientData> Clients() { return kClients; }
std::span<const PersonData> People() { return kPeople; }
std::span<const ProjectData> Projects() { return kProjects; }
std::span<const TaskData> Tasks() { return kTasks; }
// Holds a single week; the caller repeats it and works out days and hours itself.
std::span<const TimeEntryRow> TimeEntryPattern() { return kTimeEntryPattern; }
std::span<const InvoiceData> Invoices() { return kInvoices; }
std::span<const MeetingData> Meetings() { return kMeetings; }
std::span<const WikiPageData> WikiPages() { return kWikiPages; }
std::span<const BlogPostData> BlogPosts() { return kBlogPosts; }

// Turns a client number from the tables into its row: 1 gives index 0 and 6 gives index 5.
const ClientData& ClientNo(int n) {
  // Must come before the subtraction and cast below: 0 would otherwise become -1 and then a huge
  // unsigned index far outside the array.
  if (n < 1 || n > kClientCount) Abortf("no demo client {}", n);
  return kClients[static_cast<size_t>(n - 1)];
}

const PersonData& PersonNo(int n) {
  // Same guard as for clients, but against kTeamSize; the two limits are separate constants that
  // happen to be equal.
  if (n < 1 || n > kTeamSize) Abortf("no demo person {}", n);
  return kPeople[static_cast<size_t>(n - 1)];
}

// Scans the table from the top, which is enough for six projects. The comparison is exact, so
// letter case counts.
const ProjectData& ProjectByKey(std::string_view key) {
  for (const ProjectData& p : kProjects) {
    if (p.key == key) return p;
  }
  // Reached when no key matched, an empty key included. No return follows, so the function relies
  // on Abortf not coming back.
  Abortf("no demo project {}", key);
}

}  // namespace oxvane::demo
