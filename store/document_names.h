// The names of the store document's elements and attributes, as
// docs/FORMAT.md gives the schema: every part of the store that reads,
// writes, checks or splices the document names them from here.
//
//   <USERS>
//     <USER ID="name">
//       <BORROWLICENSES>
//         <BORROWLICENSE FEATURE="key"><DATE>expiry</DATE></BORROWLICENSE>
//       </BORROWLICENSES>
//       <CHECKOUTLICENSES>
//         <CHECKOUTLICENSE FEATURE="key"><PID>ids</PID><REFCOUNT>n</REFCOUNT></CHECKOUTLICENSE>
//       </CHECKOUTLICENSES>
//     </USER>
//   </USERS>
#pragma once

namespace DocumentNames {

// Elements.
const char* const USERS = "USERS";                         // the root
const char* const USER = "USER";                           // one per user
const char* const BORROW_LIST = "BORROWLICENSES";          // a user's first child
const char* const CHECKOUT_LIST = "CHECKOUTLICENSES";      // a user's second child
const char* const BORROW_ENTRY = "BORROWLICENSE";          // one borrowed feature key
const char* const CHECKOUT_ENTRY = "CHECKOUTLICENSE";      // one checked-out feature key
const char* const EXPIRY = "DATE";                         // a borrow's expiry
const char* const PROCESS_IDS = "PID";                     // a checkout's process ids
const char* const REFERENCE_COUNT = "REFCOUNT";            // a checkout's count

// Attributes.
const char* const USER_ID = "ID";                          // of USER: the user name
const char* const FEATURE = "FEATURE";                     // of an entry: the feature key

} // namespace DocumentNames
