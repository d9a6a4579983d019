#pragma once
// dovex devices: a warning on standard error when the library will send the advertised name
// or the version cut, because the identity items of its TXT record (G, P, the MI items, S)
// come first (discovery/advertisementtxt.h). The same rule is applied to this machine's
// adapters, so the warning says what peers will see.
#include <string>

#include "output.h"

namespace dovex {

class NameFitWarning {
  public:
    // `guid` as given to Dovex_Initialize (empty: this machine's id), `port` the host port,
    // `name` and `version` the first values the library is given. Checks them.
    NameFitWarning(Output& output, std::string subcommand, std::string guid, unsigned int port, std::string name,
                   std::string version);

    // A new name or version for the library; each call checks the pair again.
    void SetName(const std::string& name);
    void SetVersion(const std::string& version);

  private:
    void Check();

    Output& _output;
    std::string _subcommand;
    std::string _guid;
    unsigned int _port;
    std::string _name;
    std::string _version;
};

}  // namespace dovex
