// The home page. This file is compiled with windows-1251 as its execution
// character set, so the Russian literals below become the page's
// windows-1251 bytes at build time.
#include <cstdio>
#include <cstring>

#include "app/pages.h"

namespace {

const char kHead[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html><head><meta http-equiv=\"Content-Type\""
    "content=\"text/html;charset=windows-1251\"><title>Калькулятор калорий Vindaro Kalmeter</title>"
    "</head><body>";

// Sites named by the three links of the page.
#define UPDATES_SITE "kalmeter.example.org"
#define PROJECTS_SITE "vindaro.example.org"
#define ONLINE_SITE "calc.kalmeter.example.org"
#define SITE_LINK(host) "<a href='http://" host "'>" host "</a>"

const char kBody[] =
    "<h1>Калькулятор потребленной энергии</h1><br>Прежде чем продолжить использование, прочтите "
    "файл <b>readme_rus.txt</b><br>По умолчанию задействован порт 9000. Чтобы изменить, "
    "используйте запуск: <b>kalmtr [порт]</b><br><i>Рекомендация: при первом запуске выберите "
    "режим брандмауэра Windows \"блокировать\".</i><br><br><a href=\"/products\">Начать "
    "подсчёт</a><br><br>Ссылки на интернет-ресурсы:<br>Обновления, дополнения - " SITE_LINK(
        UPDATES_SITE) "<br>Сопутствующие проекты - " SITE_LINK(PROJECTS_SITE) "<br>Онлайн "
                                                                              "калькулятор - " SITE_LINK(
                                                                                  ONLINE_SITE) "</body></html>";

}  // namespace

int index_page(struct UrlHandlerArg* arg) {
  // Two texts one after the other, each bounded by what is left.
  int n = snprintf(arg->out_buf, static_cast<size_t>(arg->out_len), "%s", kHead);
  if (n < 0) return 0;
  if (n >= arg->out_len) return arg->out_len - 1;
  int m = snprintf(arg->out_buf + n, static_cast<size_t>(arg->out_len - n), "%s", kBody);
  if (m < 0) return n;
  if (m >= arg->out_len - n) m = arg->out_len - n - 1;
  return n + m;
}
