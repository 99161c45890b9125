// A second test process on the PostgreSQL test cluster: takes the database of its process
// (TempPgCluster::Shared), says "database NAME" or "none REASON" on one line, and ends when
// its input ends, dropping its database as every test process does.

#include <iostream>
#include <string>

#include "support/TempPgCluster.h"

int main()
{
    std::string why;
    kvotest::TempPgCluster* pg = kvotest::TempPgCluster::Shared(&why);
    if (!pg) {
        for (char& c : why)
            if (c == '\n')
                c = ' ';
        std::cout << "none " << why << std::endl;
        return 0;
    }
    std::cout << "database " << pg->Database() << std::endl;
    for (std::string line; std::getline(std::cin, line);) { }
    return 0;
}
