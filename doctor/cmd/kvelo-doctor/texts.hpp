// The console's texts of the repair flow, as the desktop program's users see them.
#pragma once

#include <string_view>

namespace doctor::texts {

// Compile-time UTF-8 strings, one inline definition shared by every including file; those that end
// in a colon and a space are lead-ins for text that follows on the same line, so that trailing
// space must survive a rewording.
inline constexpr std::string_view kHeading = "Orvanta VPN — «Zuzero» сети ";
inline constexpr std::string_view kIntro =
    "Сначала проверяю сеть, это займёт до минуты. Потом — починка, которую вы выбрали: перед рискованной спрошу.";
inline constexpr std::string_view kConfirm = "Напишите «да», чтобы продолжить: ";
inline constexpr std::string_view kNoConfirm = "Без подтверждения не делаю. Добавьте --yes, если уверены.";
inline constexpr std::string_view kUnknownAction = "Не понял, что исправить. Имена действий: ";
inline constexpr std::string_view kDiagnosisFailed = "Проверка не удалась: ";
inline constexpr std::string_view kRepairFailed = "Починка не удалась: ";
inline constexpr std::string_view kNeedAdmin =
    "Для починки нужны права администратора: запустите «Zuzeroа» от имени администратора.";
inline constexpr std::string_view kPressEnter = "Нажмите Enter, чтобы закрыть окно.";
// The same word that kConfirm asks the user to type, in lower case and without the quotes; change
// the two together.
inline constexpr std::string_view kYes = "да";
inline constexpr std::string_view kUndoWhat =
    "Не понял, что отменить: нужен один номер починки из списка kvelo-doctor --list, например kvelo-doctor --undo 1.";

}  // namespace doctor::texts
