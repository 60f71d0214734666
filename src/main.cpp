#include "app/app.hpp"
#include "shell/shell.hpp"

int main(int argc, char** argv) {
  tre::run_app(argc, argv, tre::pages::embedded_page(),
               [](const tre::app::AppContext& ctx, bool automation, tre::app::ShellHooks hooks) {
                 return tre::shell::run(ctx, {automation}, std::move(hooks));
               });
}
